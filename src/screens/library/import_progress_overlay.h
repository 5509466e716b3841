#pragma once

#include <QWidget>

class AppContainer;
class LibraryShelfState;
class QLabel;
class QProgressBar;

// Covers the shelf while picked files are imported: a dimmed layer that
// takes all input, with a card showing the step, the file and the count.
class ImportProgressOverlay : public QWidget
{
    Q_OBJECT
public:
    ImportProgressOverlay(AppContainer &container, LibraryShelfState &state, QWidget *parent);

    QString statusText() const;
    QString counterText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();

    AppContainer &m_container;
    LibraryShelfState &m_state;
    QWidget *m_card;
    QLabel *m_heading;
    QLabel *m_status;
    QLabel *m_file;
    QProgressBar *m_bar;
    QLabel *m_counter;
};
