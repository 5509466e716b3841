#pragma once

#include "providers/epub_tts_provider.h"

#include <QWidget>

class AppLocalizations;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QToolButton;

// The floating panel over the bottom of the pages while read-aloud is not
// idle: what is happening and in which chapter, previous / play-pause / next
// unit, the speed, and stop. Every change of status, chapter or unit fades
// the panel in again (180 ms); while idle it is hidden.
class EpubTtsControlBar : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kTransitionMs = 180;

    explicit EpubTtsControlBar(const AppLocalizations &l10n, QWidget *parent = nullptr);

    void setState(const EpubTtsPlaybackState &state, const QString &chapterLabel);
    // "tts-" + status + "-" + chapter + "-" + unit; empty while idle.
    QString key() const { return m_key; }

    // 1 -> "1x", 0.75 -> "0.75x", 1.5 -> "1.50x".
    static QString speedLabel(double speed);

    QLabel *label() const { return m_label; }
    QToolButton *previousButton() const { return m_previous; }
    QToolButton *playPauseButton() const { return m_playPause; }
    QToolButton *nextButton() const { return m_next; }
    QPushButton *speedButton() const { return m_speed; }
    QToolButton *closeButton() const { return m_close; }

signals:
    void previousRequested();
    void playPauseRequested();
    void nextRequested();
    void speedRequested();
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void applyColors();
    void elideLabel();

    const AppLocalizations &m_l10n;
    QLabel *m_label;
    QToolButton *m_previous;
    QToolButton *m_playPause;
    QToolButton *m_next;
    QPushButton *m_speed;
    QToolButton *m_close;
    QGraphicsOpacityEffect *m_opacity;
    QPropertyAnimation *m_fade;
    QString m_key;
    QString m_labelText;
    bool m_playing = false;
};
