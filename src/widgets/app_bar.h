#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;

// A flat top bar: optional back button, the title (18 px bold in the
// style's app bar colour) and trailing actions.
class AppBar : public QWidget
{
    Q_OBJECT
public:
    explicit AppBar(const QString &title = QString(), QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    // Shows a back button that emits backRequested.
    void setBackButtonVisible(bool visible);
    // Adds a trailing icon button (Material icon name).
    QToolButton *addAction(const QString &iconName, const QString &toolTip);
    // Redraws the action icons after a button's "materialIcon" (icon name) or
    // "materialIconColor" (a colour instead of the bar's) property changed.
    void refreshActionIcons() { refreshIcons(); }

signals:
    void backRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    void refreshIcons();

    QLabel *m_title;
    QToolButton *m_back;
    QHBoxLayout *m_actions;
};
