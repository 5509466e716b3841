#pragma once

#include "models/remote_epub_catalog_models.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QWidget>

#include <QToolButton>

class BusyIndicator;
class HighlightLabel;

// A filled round icon button (the tile's download button), painted.
class RoundIconButton : public QToolButton
{
    Q_OBJECT
public:
    explicit RoundIconButton(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The catalog's letter cover: the title's first character on a coloured card.
class RemoteEpubCover : public QWidget
{
    Q_OBJECT
public:
    RemoteEpubCover(const QString &title, const QColor &color, QWidget *parent = nullptr);
    QString glyph() const { return m_glyph; }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_glyph;
    QColor m_color;
};

// A small rounded label in secondary text.
class SmallMetaChip : public QLabel
{
    Q_OBJECT
public:
    explicit SmallMetaChip(const QString &label, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// One catalog book in the result list: letter cover, title, subtitle, the
// first five meta labels and a download button (a progress ring while the
// book downloads). A click outside the button opens the book's detail.
class RemoteEpubBookTile : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kTileLabels = 5;

    RemoteEpubBookTile(const RemoteEpubBookCard &card, bool downloading, const QString &downloadTip,
                       QWidget *parent = nullptr);

    static QColor coverColor(const RemoteEpubBookCard &card);

    const RemoteEpubBookCard &card() const { return m_card; }
    void setDownloading(bool downloading);
    bool isDownloading() const { return m_downloading; }
    QToolButton *downloadButton() const { return m_download; }
    HighlightLabel *titleLabel() const { return m_title; }
    HighlightLabel *subtitleLabel() const { return m_subtitle; }
    // 0..100, or -1 while the size is unknown.
    void setDownloadProgress(int percent);

signals:
    void openRequested();
    void downloadRequested();

protected:
    bool event(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void restyle();

    RemoteEpubBookCard m_card;
    bool m_downloading = false;
    QToolButton *m_download;
    BusyIndicator *m_ring;
    HighlightLabel *m_title = nullptr;
    HighlightLabel *m_subtitle = nullptr;
};

// One table-of-contents entry with its first eight children beneath it,
// indented 14 px per level.
class TocNodeView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxChildren = 8;
    static constexpr int kIndent = 14;

    TocNodeView(const RemoteEpubTocNode &node, int depth, QWidget *parent = nullptr);
};
