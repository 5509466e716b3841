#pragma once

#include <QList>
#include <QString>
#include <QWidget>

struct NavigationDestination
{
    QString label;
    QString icon; // Material icon ligature when not selected
    QString selectedIcon;
};

// The main tabs' switcher: a bottom bar (NavigationBar) or a side rail
// (NavigationRail). Background is the theme's surface, the selected tab sits
// on a pill in the primary colour at 12 % opacity.
class NavigationView : public QWidget
{
    Q_OBJECT
public:
    void setDestinations(const QList<NavigationDestination> &destinations);
    const QList<NavigationDestination> &destinations() const { return m_destinations; }

    int selectedIndex() const { return m_selected; }
    void setSelectedIndex(int index);

    // The area a click on destination `index` hits (tests click it).
    virtual QRect itemRect(int index) const = 0;

signals:
    // Every click, also on the destination already selected.
    void destinationSelected(int index);

protected:
    explicit NavigationView(QWidget *parent);

    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

    virtual QRect indicatorRect(const QRect &item) const = 0;
    virtual QRect labelRect(const QRect &item) const = 0;
    virtual void paintFrame(QPainter &painter) = 0;

private:
    int indexAt(const QPoint &pos) const;
    void updateAccessibleName();

    QList<NavigationDestination> m_destinations;
    int m_selected = 0;
    int m_hovered = -1;
    int m_pressed = -1;
    bool m_keyboardFocus = false;
};

class NavigationBar final : public NavigationView
{
    Q_OBJECT
public:
    explicit NavigationBar(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QRect itemRect(int index) const override;

protected:
    QRect indicatorRect(const QRect &item) const override;
    QRect labelRect(const QRect &item) const override;
    void paintFrame(QPainter &painter) override;
};

class NavigationRail final : public NavigationView
{
    Q_OBJECT
public:
    explicit NavigationRail(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QRect itemRect(int index) const override;

protected:
    QRect indicatorRect(const QRect &item) const override;
    QRect labelRect(const QRect &item) const override;
    void paintFrame(QPainter &painter) override;
};
