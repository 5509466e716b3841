/*
 * Offers starter prompts as a row of buttons until a user message is visible. Each sync decides
 * first whether the chips show, then which prompts fit the persona, and rebuilds the buttons only
 * when that list differs from the last one. A click sends the chip's text out through
 * promptChosen.
 */
#include "screens/home/chat_prompt_chips.h"

#include "models/pemmo_persona.h"
#include "theme/ui/active_theme.h"
#include "widgets/flow_layout.h"

#include <QPushButton>

ChatPromptChips::ChatPromptChips(QWidget *parent)
    : QWidget(parent)
    , m_layout(new FlowLayout(this, 8, 8))
{
    setObjectName(QStringLiteral("promptChips"));
    m_layout->setContentsMargins(16, 4, 16, 8);
}

QStringList ChatPromptChips::chipsForPersona(const std::optional<QString> &personaId)
{
    if (personaId == PemmoPersonaCatalog::kStudyCoach)
        return {QStringLiteral("继续上次的阅读"), QStringLiteral("制定今天计划"),
                QStringLiteral("帮我总结最近笔记"), QStringLiteral("复盘最近问题")};
    if (personaId == PemmoPersonaCatalog::kCalmReliable)
        return {QStringLiteral("帮我总结最近笔记"), QStringLiteral("我想复习一下"),
                QStringLiteral("继续上次的阅读"), QStringLiteral("分析一下我的学习情况")};
    // Any other persona, or none set, gets these.
    return {QStringLiteral("今天怎么样？"), QStringLiteral("帮我总结最近笔记"),
            QStringLiteral("继续上次的阅读"), QStringLiteral("随便聊聊")};
}

QStringList ChatPromptChips::texts() const
{
    // isHidden reads this widget's own flag, so the prompts are still returned while only a parent
    // is hidden.
    return isHidden() ? QStringList() : m_texts;
}

void ChatPromptChips::sync(const AssistantHomeState &state)
{
    const QList<AssistantMessage> visible = state.visibleMessages();
    const bool userSpoke = std::any_of(visible.cbegin(), visible.cend(), [](const auto &m) {
        return m.role == QLatin1String("user");
    });
    setVisible(!userSpoke);
    // The old chips stay in place while hidden and are reused if the same prompts are wanted
    // again.
    if (userSpoke)
        return;
    const QStringList texts = chipsForPersona(state.context.personaId);
    if (texts == m_texts)
        return;
    m_texts = texts;
    m_layout->clear();
    // Emptied together with the layout, so restyle never reaches chips of the previous set.
    m_buttons.clear();
    for (const QString &text : texts) {
        auto *chip = new QPushButton(text, this);
        chip->setCursor(Qt::PointingHandCursor);
        // The text is captured by value, as the loop's reference is gone by the time of a click.
        connect(chip, &QPushButton::clicked, this, [this, text] { emit promptChosen(text); });
        m_layout->addWidget(chip);
        m_buttons << chip;
    }
    // New chips carry no colours yet.
    restyle();
}

void ChatPromptChips::restyle()
{
    const ColorScheme &s = ActiveTheme::scheme();
    for (QPushButton *chip : std::as_const(m_buttons))
        chip->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid "
                           "%2; border-radius: 16px; padding: 6px 14px; }")
                .arg(s.primary.name(QColor::HexArgb), s.outlineVariant.name(QColor::HexArgb)));
}
