/*
 * Builds the chat's top bar as one row and reports button clicks as signals, leaving what they do
 * to the listener. The constructor fixes the structure, while icons, colours and the translated
 * tooltips come from restyle and retranslate. It calls neither, so both have to run once before
 * the bar looks complete, and again after a theme or language change.
 */
#include "screens/home/chat_app_bar.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Shared look of the three buttons: flat until hovered, with a 24 px icon. Icon and tooltip are
// left to the caller because they can change later. The parent owns the button.
QToolButton *iconButton(QWidget *parent, const QString &objectName)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setIconSize(QSize(24, 24));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

ChatAppBar::ChatAppBar(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("chatAppBar"));
    setFixedHeight(64);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(10);

    m_backButton = iconButton(this, QStringLiteral("chatBackButton"));
    // Hidden until a caller shows it through backButton(). A hidden button takes no room in the
    // row, but the 6 px spacer added after it stays.
    m_backButton->hide();
    connect(m_backButton, &QToolButton::clicked, this, &ChatAppBar::backRequested);
    row->addWidget(m_backButton);
    row->addSpacing(6);

    m_mark = new QLabel(QStringLiteral("B"), this);
    m_mark->setObjectName(QStringLiteral("chatMark"));
    m_mark->setFixedSize(30, 30);
    m_mark->setAlignment(Qt::AlignCenter);
    row->addWidget(m_mark);

    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    auto *name = new QLabel(QStringLiteral("Pemmo"), this);
    name->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 700;"));
    names->addWidget(name);
    m_personaBadge = new QLabel(this);
    m_personaBadge->setObjectName(QStringLiteral("personaBadge"));
    // Markup characters in a persona name are shown as typed, not read as rich text.
    m_personaBadge->setTextFormat(Qt::PlainText);
    // Left alignment keeps the badge as wide as its text; otherwise its tinted background would
    // fill the column.
    names->addWidget(m_personaBadge, 0, Qt::AlignLeft);
    row->addLayout(names);
    // Takes up the spare width, which pushes the info and clear buttons to the right edge.
    row->addStretch(1);

    m_infoButton = iconButton(this, QStringLiteral("chatInfoButton"));
    m_infoButton->setToolTip(QStringLiteral("Pemmo"));
    connect(m_infoButton, &QToolButton::clicked, this, &ChatAppBar::infoRequested);
    row->addWidget(m_infoButton);
    m_clearButton = iconButton(this, QStringLiteral("chatClearButton"));
    connect(m_clearButton, &QToolButton::clicked, this, &ChatAppBar::clearRequested);
    row->addWidget(m_clearButton);
}

void ChatAppBar::setPersonaName(const QString &name)
{
    m_personaBadge->setText(name);
}

QString ChatAppBar::personaName() const
{
    // The label is the only place the name is kept.
    return m_personaBadge->text();
}

void ChatAppBar::retranslate(const AppLocalizations &l10n)
{
    m_clearButton->setToolTip(l10n.pick(u"Clear conversation", u"清空对话"));
    m_backButton->setToolTip(l10n.pick(u"Back", u"返回"));
}

void ChatAppBar::restyle()
{
    const ColorScheme &s = ActiveTheme::scheme();
    m_mark->setStyleSheet(
        QStringLiteral("background: %1; color: %2; border-radius: 8px; font-weight: 700; "
                       "font-size: 16px;")
            .arg(ActiveTheme::argbName(s.primary), ActiveTheme::argbName(s.onPrimary)));
    m_personaBadge->setStyleSheet(
        QStringLiteral("background: %1; color: %2; border-radius: 8px; padding: 1px 8px; "
                       "font-size: 11px;")
            .arg(ActiveTheme::argbName(ActiveTheme::withAlpha(s.primary, 0.12)),
                 ActiveTheme::argbName(s.primary)));
    // The colour is handed over when an icon is made, so a new theme needs new icons.
    m_backButton->setIcon(MaterialIcons::icon(QStringLiteral("arrow_back"), s.onSurface));
    m_infoButton->setIcon(MaterialIcons::icon(QStringLiteral("info_outline"), s.onSurface));
    m_clearButton->setIcon(MaterialIcons::icon(QStringLiteral("delete_sweep"), s.onSurface));
}
