#pragma once

#include "providers/epub_search_provider.h"

#include <QWidget>

class AppLocalizations;
class QLabel;
class QToolButton;

// The dark strip above the status line while a search hit is shown: the
// query, the hit's position among all hits, and buttons to the previous and
// next hit and to close it.
class EpubSearchNavBar : public QWidget
{
    Q_OBJECT
public:
    explicit EpubSearchNavBar(const AppLocalizations &l10n, QWidget *parent = nullptr);

    // Shown exactly while the state has an active hit.
    void setState(const EpubSearchState &state);

    QLabel *queryLabel() const { return m_query; }
    QLabel *positionLabel() const { return m_position; }
    QToolButton *previousButton() const { return m_previous; }
    QToolButton *nextButton() const { return m_next; }
    QToolButton *closeButton() const { return m_close; }

signals:
    void previousRequested();
    void nextRequested();
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void elideQuery();

    QLabel *m_icon;
    QLabel *m_query;
    QLabel *m_position;
    QToolButton *m_previous;
    QToolButton *m_next;
    QToolButton *m_close;
    QString m_queryText;
};
