#pragma once

#include "epub_v3/progress/reader_navigation_rules.h"

#include <QWidget>

class AppBar;
class AppLocalizations;
class QLabel;
class QToolButton;

// The status line under the pages: chapter and page on the left, the
// progress on the right, over a thin rule.
class ReaderStatusLine : public QWidget
{
    Q_OBJECT
public:
    explicit ReaderStatusLine(QWidget *parent = nullptr);

    void setTexts(const QString &left, const QString &right);
    // Without pages the strip keeps its room but shows nothing, so the pages
    // are not laid out a second time when it fills in.
    void setContentShown(bool shown);
    bool isContentShown() const { return m_contentShown; }
    QString leftText() const;
    QString rightText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void applyColors();

    QLabel *m_left;
    QLabel *m_right;
    bool m_contentShown = true;
};

// The action buttons of the reading screen's top bar, in their order: search,
// table of contents, read aloud, reading settings, debug. Each button carries
// a stable object name ("readerSearchButton", ...).
class EpubReaderTopActions : public QObject
{
    Q_OBJECT
public:
    EpubReaderTopActions(AppBar *bar, const AppLocalizations &l10n);

    // Shows, hides, enables and tints the buttons.
    void apply(const ReaderNavigation::ChromeActions &actions, const AppLocalizations &l10n);

    QToolButton *search() const { return m_search; }
    QToolButton *toc() const { return m_toc; }
    QToolButton *readAloud() const { return m_readAloud; }
    QToolButton *settings() const { return m_settings; }
    QToolButton *debug() const { return m_debug; }

signals:
    void searchRequested();
    void tocRequested();
    void readAloudRequested();
    void settingsRequested();
    void debugRequested();

private:
    AppBar *m_bar;
    QToolButton *m_search;
    QToolButton *m_toc;
    QToolButton *m_readAloud;
    QToolButton *m_settings;
    QToolButton *m_debug;
};
