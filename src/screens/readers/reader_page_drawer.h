#pragma once

#include <QList>
#include <QWidget>

class QLabel;
class QListWidget;
class QStackedWidget;

// The side drawer of the PDF and image readers: a heading over a list of
// pages, sliding over the screen from the left with a scrim over the rest.
// Tapping the scrim closes it; tapping an entry emits entryActivated with
// the entry's value (the caller closes the drawer).
class ReaderPageDrawer : public QWidget
{
    Q_OBJECT
public:
    ReaderPageDrawer(QWidget *screen, bool dark);

    void setHeading(const QString &heading);
    // Shown instead of the list while there are no entries.
    void setPlaceholder(const QString &text);
    void setEntries(const QStringList &labels, const QList<int> &values);
    void setSelectedValue(int value);

    void openDrawer();
    // Selects the entry of `value` first, so the list opens scrolled to it.
    void openAt(int value);
    void closeDrawer();
    bool isOpen() const { return isVisible(); }
    // For Escape: closes an open drawer and says so.
    bool closeIfOpen();

    QListWidget *list() const { return m_list; }

signals:
    void entryActivated(int value);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_panel;
    QLabel *m_heading;
    QStackedWidget *m_body;
    QLabel *m_placeholder;
    QListWidget *m_list;
    QList<int> m_values;
};
