#pragma once

#include <QWidget>

class AppLocalizations;
class QLabel;
class QToolButton;

// The chat's top bar: a back button (shown over the reader only), Pemmo's
// mark, name and persona badge, and the info and clear buttons.
class ChatAppBar : public QWidget
{
    Q_OBJECT
public:
    explicit ChatAppBar(QWidget *parent = nullptr);

    QToolButton *backButton() const { return m_backButton; }
    QToolButton *infoButton() const { return m_infoButton; }
    QToolButton *clearButton() const { return m_clearButton; }

    void setPersonaName(const QString &name);
    QString personaName() const;

    void retranslate(const AppLocalizations &l10n);
    // The colours of the active theme.
    void restyle();

signals:
    void backRequested();
    void infoRequested();
    void clearRequested();

private:
    QToolButton *m_backButton;
    QLabel *m_mark;
    QLabel *m_personaBadge;
    QToolButton *m_infoButton;
    QToolButton *m_clearButton;
};
