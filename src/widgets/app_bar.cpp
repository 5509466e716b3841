/*
 * Lays out a bar of fixed height with an optional back button, a stretching title and trailing
 * action buttons, and tints their icons to match the theme. Each action button carries its icon
 * name as a dynamic property, so refreshIcons can redraw them all at any time. It runs after
 * construction, after each added action and whenever the palette or style changes.
 */
#include "widgets/app_bar.h"

#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

AppBar::AppBar(const QString &title, QWidget *parent)
    : QWidget(parent)
    , m_title(new QLabel(title, this))
    , m_back(new QToolButton(this))
    , m_actions(new QHBoxLayout)
{
    setObjectName(QStringLiteral("AppBar"));
    // Without this attribute a QWidget subclass does not paint the background its style sheet
    // gives it.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(64);
    m_title->setObjectName(QStringLiteral("AppBarTitle"));
    // A title such as "<b>x</b>" shows literally instead of being read as markup.
    m_title->setTextFormat(Qt::PlainText);
    m_back->setObjectName(QStringLiteral("AppBarBack"));
    m_back->setIconSize(QSize(24, 24));
    m_back->setVisible(false);
    m_back->setCursor(Qt::PointingHandCursor);
    connect(m_back, &QToolButton::clicked, this, &AppBar::backRequested);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 12, 0);
    layout->setSpacing(8);
    layout->addWidget(m_back);
    // The stretch of 1 gives the title all spare width, which pushes the actions to the far end.
    layout->addWidget(m_title, 1);
    m_actions->setSpacing(4);
    layout->addLayout(m_actions);
    refreshIcons();
}

void AppBar::setTitle(const QString &title)
{
    m_title->setText(title);
}

QString AppBar::title() const
{
    return m_title->text();
}

void AppBar::setBackButtonVisible(bool visible)
{
    m_back->setVisible(visible);
}

// The new button is a child of the bar, which owns it; callers may keep the pointer only as long
// as the bar lives.
QToolButton *AppBar::addAction(const QString &iconName, const QString &toolTip)
{
    auto *button = new QToolButton(this);
    button->setProperty("materialIcon", iconName);
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setIconSize(QSize(24, 24));
    button->setCursor(Qt::PointingHandCursor);
    m_actions->addWidget(button);
    refreshIcons();
    return button;
}

void AppBar::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        refreshIcons();
    QWidget::changeEvent(event);
}

void AppBar::refreshIcons()
{
    const QColor color = ActiveTheme::data().appBarForeground;
    m_back->setIcon(MaterialIcons::icon(QStringLiteral("arrow_back"), color));
    // The search also finds the back button, but that one has no "materialIcon" property and keeps
    // the icon set above. An unset "materialIconColor" gives an invalid colour, so the bar's own
    // is used.
    for (QToolButton *button : findChildren<QToolButton *>()) {
        const QString name = button->property("materialIcon").toString();
        const QColor own = button->property("materialIconColor").value<QColor>();
        if (!name.isEmpty())
            button->setIcon(MaterialIcons::icon(name, own.isValid() ? own : color));
    }
}
