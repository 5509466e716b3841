/*
 * Turns a tool call of the model into a sentence the user can judge, and shows it with a button to
 * allow and one to refuse. humanReadableDescription() picks the wording by function name and fills
 * in arguments through the small helpers above it. The constructor puts that sentence and the raw
 * function name into a tinted box and passes the clicks on as signals. Colours are kept apart in
 * applyTheme(), which runs once at the end of construction and again whenever the palette changes.
 */
#include "widgets/tool_action_confirm_sheet.h"

#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// An argument in its text form; absent or null reads "null".
QString argumentText(const LlmToolCall &call, const char *key)
{
    return call.arguments.value(QString::fromLatin1(key)).toDisplayText();
}

// A list argument joined by "、"; empty when absent. A single value that is
// not a list is shown as it is, so the user still sees what the model sent.
QString joinedList(const LlmToolCall &call, const char *key)
{
    const JsonValue &value = call.arguments.value(QString::fromLatin1(key));
    if (value.isNull())
        return QString();
    // A lone "科幻" where a list was expected reads 科幻, while the list "科幻", "历史" reads 科幻、历史.
    if (!value.isArray())
        return value.toDisplayText();
    QStringList parts;
    for (const JsonValue &element : value.arrayRef())
        parts << element.toDisplayText();
    return parts.join(QStringLiteral("、"));
}

// The first `count` characters (code points, so no pair is split) and "…"
// when the text is longer.
QString cutTo(const QString &text, int count)
{
    // Counted in code points, so an emoji stored as two UTF-16 units is one character. At a count
    // of 30, a text of 30 comes back unchanged and one of 31 becomes its first 30 and the
    // ellipsis.
    const QList<uint> codePoints = text.toUcs4();
    if (codePoints.size() <= count)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(codePoints.constData()), count)
        + QStringLiteral("…");
}

// An unknown tab keeps the name the model sent, so the user sees what was asked for.
QString tabName(const QString &tab)
{
    if (tab == QLatin1String("home"))
        return QStringLiteral("主页");
    if (tab == QLatin1String("library"))
        return QStringLiteral("书架");
    if (tab == QLatin1String("notes"))
        return QStringLiteral("笔记");
    if (tab == QLatin1String("settings"))
        return QStringLiteral("设置");
    return tab;
}

} // namespace

// Compares the function name with each known tool in turn. A name that matches none falls through
// to the end and is shown as it is, so a new tool still gets a text before it has a sentence here.
QString ToolActionConfirmSheet::humanReadableDescription(const LlmToolCall &toolCall)
{
    const QString &name = toolCall.name;
    if (name == QLatin1String("open_book"))
        return QStringLiteral("打开书籍（ID: ") + argumentText(toolCall, "book_id")
            + QStringLiteral("）");
    if (name == QLatin1String("search_books"))
        return QStringLiteral("在书架搜索：") + argumentText(toolCall, "query");
    if (name == QLatin1String("search_notes"))
        return QStringLiteral("在笔记搜索：") + argumentText(toolCall, "query");
    // "paginated" gives the page-turning wording and anything else the scrolling one; the raw
    // value isn't shown.
    if (name == QLatin1String("switch_reader_mode"))
        return QStringLiteral("切换阅读模式为")
            + (argumentText(toolCall, "mode") == QLatin1String("paginated")
                   ? QStringLiteral("翻页模式")
                   : QStringLiteral("滚动模式"));
    if (name == QLatin1String("switch_app_theme"))
        return QStringLiteral("切换应用主题为：") + argumentText(toolCall, "theme");
    // A draft can be long, so the sentence shows just its first 30 characters.
    if (name == QLatin1String("draft_note"))
        return QStringLiteral("创建笔记草稿：") + cutTo(argumentText(toolCall, "content"), 30);
    if (name == QLatin1String("open_tab"))
        return QStringLiteral("跳转到") + tabName(argumentText(toolCall, "tab"));
    if (name == QLatin1String("create_tag")) {
        const JsonValue &nameValue = toolCall.arguments.value(u"name");
        // Differs from argumentText(): a missing name leaves the brackets empty instead of reading
        // "null".
        const QString tagName = nameValue.isNull() ? QString() : nameValue.toDisplayText();
        const JsonValue &category = toolCall.arguments.value(u"category");
        // The group is mentioned only for a non-empty string; a missing, empty or non-text
        // category gives the short sentence. Both values go into one arg() call, so a "%2" inside
        // the tag name isn't taken for a placeholder.
        if (category.isString() && !category.stringRef().isEmpty())
            return QStringLiteral("创建标签「%1」（分组：%2）").arg(tagName, category.stringRef());
        return QStringLiteral("创建标签「%1」").arg(tagName);
    }
    if (name == QLatin1String("set_book_tags"))
        return QStringLiteral("为书籍（ID: ") + argumentText(toolCall, "book_id")
            + QStringLiteral("）设置标签：") + joinedList(toolCall, "tag_names");
    if (name == QLatin1String("set_note_tags"))
        return QStringLiteral("为笔记（ID: ") + argumentText(toolCall, "note_id")
            + QStringLiteral("）设置标签：") + joinedList(toolCall, "tag_names");
    return name;
}

// The labels in the box take m_box as their parent in the initialiser list, so m_box has to be
// declared before them.
ToolActionConfirmSheet::ToolActionConfirmSheet(const LlmToolCall &toolCall, QWidget *parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_box(new QFrame(this))
    , m_description(new QLabel(humanReadableDescription(toolCall), m_box))
    , m_functionName(new QLabel(toolCall.name, m_box))
    , m_cancel(new QPushButton(QStringLiteral("取消"), this))
    , m_confirm(new QPushButton(QStringLiteral("确认执行"), this))
{
    setObjectName(QStringLiteral("toolActionConfirmSheet"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->setSpacing(16);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(m_icon);
    auto *title = new QLabel(QStringLiteral("Pemmo想执行以下操作"), this);
    title->setObjectName(QStringLiteral("toolActionTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    title->setFont(titleFont);
    header->addWidget(title, 1);
    layout->addLayout(header);

    // applyTheme() selects the frame by this name; with another name the box would lose its tint
    // and round corners.
    m_box->setObjectName(QStringLiteral("toolActionBox"));
    auto *boxLayout = new QVBoxLayout(m_box);
    boxLayout->setContentsMargins(16, 14, 16, 14);
    boxLayout->setSpacing(6);
    m_description->setObjectName(QStringLiteral("toolActionDescription"));
    m_description->setWordWrap(true);
    // The sentence contains arguments written by the model. As plain text, markup in them is shown
    // literally and can't change how the request looks.
    m_description->setTextFormat(Qt::PlainText);
    QFont descriptionFont = m_description->font();
    descriptionFont.setPixelSize(15);
    descriptionFont.setWeight(QFont::Medium);
    m_description->setFont(descriptionFont);
    boxLayout->addWidget(m_description);
    m_functionName->setObjectName(QStringLiteral("toolActionFunction"));
    // This name comes from the model's call as well, so it gets the same treatment.
    m_functionName->setTextFormat(Qt::PlainText);
    m_functionName->setProperty("role", QStringLiteral("secondary"));
    QFont functionFont = m_functionName->font();
    functionFont.setPixelSize(12);
    m_functionName->setFont(functionFont);
    boxLayout->addWidget(m_functionName);
    layout->addWidget(m_box);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_cancel->setObjectName(QStringLiteral("toolActionCancel"));
    m_cancel->setProperty("variant", QStringLiteral("outlined"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_confirm->setObjectName(QStringLiteral("toolActionConfirm"));
    m_confirm->setCursor(Qt::PointingHandCursor);
    // Equal stretch gives both buttons the same share of the width.
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(m_confirm, 1);
    layout->addLayout(buttons);

    // The clicks are passed straight on as signals. The sheet doesn't close itself or disable its
    // buttons.
    connect(m_cancel, &QPushButton::clicked, this, &ToolActionConfirmSheet::cancelRequested);
    connect(m_confirm, &QPushButton::clicked, this, &ToolActionConfirmSheet::confirmRequested);
    // Needs the icon label, the box and its object name, so it follows the whole layout.
    applyTheme();
}

// Follows a theme change while the sheet is open. Other events get just the base class handling.
void ToolActionConfirmSheet::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyTheme();
}

// The icon is a pixmap and the tint is a fixed value in a style sheet, so neither follows the
// palette by itself; both are made anew from the current scheme.
void ToolActionConfirmSheet::applyTheme()
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    // Drawn for the screen's pixel ratio, so that the icon stays sharp on a scaled display.
    m_icon->setPixmap(
        MaterialIcons::pixmap(QStringLiteral("bolt"), scheme.primary, 24, devicePixelRatioF()));
    const QColor tint = ActiveTheme::withAlpha(scheme.primaryContainer, 0.5);
    // The selector names the frame, so the background and the rounding don't spread to the labels
    // inside it.
    m_box->setStyleSheet(
        QStringLiteral("QFrame#toolActionBox { background: %1; border-radius: 12px; }")
            .arg(tint.name(QColor::HexArgb)));
}
