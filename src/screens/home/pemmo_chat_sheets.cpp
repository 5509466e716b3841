/*
 * Builds the contents of the chat's bottom sheets and its two clear confirmations. The two
 * selection sheets do no work themselves: a tapped tile looks up the enclosing BottomSheet and
 * pops it with a string, which whoever opened the sheet receives as the answer. The memory sheet
 * instead stays open and runs a coroutine that asks first and then awaits the callback it was
 * given. The memory passed in is read during construction, so a sheet shows a snapshot; the
 * persona name on the info sheet is the exception and follows its notifier. Both confirmations
 * share one helper that turns a dialog result into a bool.
 */
#include "screens/home/pemmo_chat_sheets.h"

#include "app/app_container.h"
#include "models/pemmo_persona.h"
#include "providers/pemmo_persona_notifier.h"
#include "screens/settings/settings_widgets.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/brand_logo.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_result.h"
#include "widgets/flow_layout.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Works in logical units on a bitmap sized in device pixels: size 56 at ratio 1.5 gives an 84 x 84
// bitmap that still measures 56 when drawn. The logo is requested at the device size so it is not
// scaled up.
QPixmap roundLogo(int size, qreal ratio)
{
    const int device = qRound(size * ratio);
    QPixmap out(device, device);
    // Must be set before the painter opens, or the coordinates below would count device pixels and
    // the circle would fill just part of the bitmap.
    out.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents, so the corners outside the circle need clearing.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, size, size));
    painter.setClipPath(circle);
    // White backing, which shows wherever the logo image is transparent.
    painter.fillPath(circle, Qt::white);
    painter.drawImage(QRectF(0, 0, size, size), BrandLogo::image(device));
    return out;
}

QLabel *smallLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    // Keeps Qt from guessing that a text with angle brackets is HTML.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("font-size: 13px;"));
    return label;
}

// A full-width rounded box around a text (the memory's summary).
QFrame *summaryBox(const QString &text, QLabel **labelOut, double lineHeight, QWidget *parent)
{
    const ColorScheme &s = ActiveTheme::scheme();
    auto *box = new QFrame(parent);
    box->setObjectName(QStringLiteral("summaryBox"));
    // Falls back to the plain surface colour when the scheme does not define the container colour.
    const QColor fill = s.surfaceContainerHighest.isValid() ? s.surfaceContainerHighest : s.surface;
    // The object name in the selector limits the rule to this frame; a bare rule would also style
    // the label inside it.
    box->setStyleSheet(QStringLiteral("QFrame#summaryBox { background: %1; border-radius: 12px; }")
                           .arg(ActiveTheme::argbName(fill)));
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 10, 12, 10);
    auto *label = new QLabel(box);
    label->setWordWrap(true);
    // The text is escaped before its newlines become line breaks, as the other order would escape
    // the breaks too. It is also inserted last, so a percent sign followed by a digit in the
    // summary is not taken for a placeholder. A line height of 1.4 is written as 140%.
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Rich text only to get the line height; the summary itself is escaped.
    label->setText(
        QStringLiteral("<div style=\"line-height:%1%;\">%2</div>")
            .arg(qRound(lineHeight * 100))
            .arg(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
    // The label's own text is now HTML, so the original is kept here for
    // PemmoInfoSheet::summaryText to return.
    label->setProperty("plainText", text);
    layout->addWidget(label);
    if (labelOut)
        *labelOut = label;
    return box;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    // The line is the background colour filling the 1 px height; the frame's own border is
    // switched off.
    line->setStyleSheet(QStringLiteral("background: %1; border: none;")
                            .arg(ActiveTheme::argbName(ActiveTheme::scheme().outlineVariant)));
    return line;
}

// The strings are taken by value because a coroutine outlives the call: references to the caller's
// temporaries would dangle once it waits for the dialog.
QCoro::Task<bool> askFilled(QWidget *context, QString title, QString text, QString cancel,
                            QString confirm)
{
    ConfirmDialogOptions options;
    options.title = title;
    options.message = text;
    options.cancelLabel = cancel;
    options.confirmLabel = confirm;
    auto *dialog = new ConfirmDialog(context, options, true);
    // A filled confirm button.
    dialog->confirmButton()->setProperty("variant", QVariant());
    // Lets Enter confirm.
    dialog->confirmButton()->setDefault(true);
    const int result = co_await awaitDialogResult(dialog);
    // Every result other than Accepted counts as a refusal.
    co_return result == QDialog::Accepted;
}

} // namespace

// Lays out the header, the summary and the entries once, then fills in the two parts that can
// change later, the persona name through showPersona and the logo through restyle.
PemmoInfoSheet::PemmoInfoSheet(AppContainer &container, const PemmoUserMemory &memory,
                               QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_logo(new QLabel(this))
    , m_name(new QLabel(QStringLiteral("Pemmo"), this))
    , m_persona(new QLabel(this))
    , m_summary(nullptr)
{
    setObjectName(QStringLiteral("PemmoInfoSheet"));
    const AppLocalizations &l10n = container.l10n();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 4, 20, 12);
    layout->setSpacing(12);

    auto *head = new QHBoxLayout;
    head->setSpacing(12);
    // Same side as the pixmap that restyle draws, so the logo is neither cropped nor padded.
    m_logo->setFixedSize(56, 56);
    head->addWidget(m_logo);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    m_name->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    names->addWidget(m_name);
    m_persona->setObjectName(QStringLiteral("infoPersonaName"));
    m_persona->setStyleSheet(QStringLiteral("font-size: 13px;"));
    m_persona->setProperty("role", QStringLiteral("secondary"));
    names->addWidget(m_persona);
    head->addLayout(names, 1);
    layout->addLayout(head);

    // Either branch leaves m_summary pointing at a label, which summaryText relies on. The
    // placeholder has no "plainText" property, the boxed summary does.
    if (memory.learningFocusSummary.isEmpty()) {
        m_summary = smallLabel(l10n.pick(u"No memory yet", u"还没有记忆"), this);
        m_summary->setProperty("role", QStringLiteral("secondary"));
        layout->addWidget(m_summary);
    } else {
        layout->addWidget(summaryBox(memory.learningFocusSummary, &m_summary, 1.4, this));
    }
    layout->addWidget(divider(this));

    // The last column does two jobs: it is the result the sheet closes with, and with "Entry"
    // appended it names the tile, for example "personaEntry".
    const struct
    {
        const char16_t *english;
        const char16_t *chinese;
        const char *icon;
        QString entry;
    } entries[] = {
        {u"Select Pemmo Role", u"选择Pemmo角色", "person", kPersonaEntry},
        {u"Model settings", u"使用的模型", "settings", kModelsEntry},
        {u"Memory management", u"记忆管理", "memory", kMemoryEntry},
    };
    for (const auto &e : entries) {
        auto *tile = new SettingsTile(QString::fromLatin1(e.icon), this);
        tile->setTitle(l10n.pick(e.english, e.chinese));
        tile->setArrowVisible(true);
        tile->setObjectName(e.entry + QStringLiteral("Entry"));
        // Copied for the lambda, since the table is a local that is gone by the time a tile is
        // clicked.
        const QString entry = e.entry;
        // The sheet is looked up at click time because this widget may not sit inside one yet
        // while it is being built. Outside a BottomSheet a click does nothing.
        connect(tile, &SettingsTile::clicked, this, [this, entry] {
            if (BottomSheet *sheet = BottomSheet::of(this))
                sheet->pop(entry);
        });
        layout->addWidget(tile);
        m_entries << tile;
    }

    PemmoPersonaNotifier &persona = container.pemmoPersona();
    // Having this widget as the receiver ends the connection when the sheet is destroyed.
    connect(&persona, &PemmoPersonaNotifier::changed, this, &PemmoInfoSheet::showPersona);
    // The signal reports later changes, so the first name has to be fetched here.
    showPersona();
    restyle();
}

QString PemmoInfoSheet::personaName() const
{
    return m_persona->text();
}

// Gives the summary as the learner's plain text, or the placeholder sentence when there is no
// memory.
QString PemmoInfoSheet::summaryText() const
{
    const QVariant plain = m_summary->property("plainText");
    return plain.isValid() ? plain.toString() : m_summary->text();
}

void PemmoInfoSheet::showPersona()
{
    // While the notifier holds no profile, the catalog's default persona supplies the name.
    const std::optional<PemmoPersonaProfile> &current = m_container.pemmoPersona().value();
    m_persona->setText(current ? current->name : PemmoPersonaCatalog::defaultPersona().name);
}

void PemmoInfoSheet::changeEvent(QEvent *event)
{
    // Redraws the logo when the theme switches.
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

void PemmoInfoSheet::restyle()
{
    // Drawn at the widget's current pixel ratio, so it has to be redone rather than kept from an
    // earlier screen.
    m_logo->setPixmap(roundLogo(56, devicePixelRatioF()));
}

// Builds the header with its clear button in either case, then shows the placeholder or the
// details. The pointers and lists behind the accessors are filled as parts are built, so a part
// that is not shown reads back as empty.
MemoryDetailSheet::MemoryDetailSheet(AppContainer &container, const PemmoUserMemory &memory,
                                     std::function<QCoro::Task<void>()> onClear, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_onClear(std::move(onClear))
    , m_clear(new QPushButton(this))
{
    setObjectName(QStringLiteral("MemoryDetailSheet"));
    const AppLocalizations &l10n = container.l10n();
    const ColorScheme &s = ActiveTheme::scheme();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 0, 20, 16);
    layout->setSpacing(12);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(l10n.pick(u"Memory Details", u"记忆详情"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    header->addWidget(title, 1);
    m_clear->setObjectName(QStringLiteral("clearMemoryButton"));
    m_clear->setText(l10n.pick(u"Clear Memory", u"清空记忆"));
    m_clear->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; "
                       "padding: 4px 8px; }")
            .arg(ActiveTheme::argbName(s.error)));
    m_clear->setIcon(MaterialIcons::icon(QStringLiteral("delete_outline"), s.error, 18));
    m_clear->setCursor(Qt::PointingHandCursor);
    header->addWidget(m_clear);
    layout->addLayout(header);
    layout->addWidget(divider(this));
    // The returned task is dropped; the coroutine carries on by itself while the dialog is open.
    connect(m_clear, &QPushButton::clicked, this, [this] { confirmClear(); });

    // The summary alone decides: without one, keywords and patterns are not shown even if there
    // are some.
    if (memory.learningFocusSummary.isEmpty()) {
        m_empty = new QLabel(l10n.pick(u"No memory yet. Start reading and taking notes.",
                                       u"暂时还没有记忆，先读几本书、记几条笔记吧。"),
                             this);
        m_empty->setObjectName(QStringLiteral("memoryEmptyText"));
        m_empty->setAlignment(Qt::AlignCenter);
        m_empty->setWordWrap(true);
        m_empty->setProperty("role", QStringLiteral("secondary"));
        // Stretches of 1 above and 2 below put the text a third of the way down the free space.
        layout->addStretch(1);
        layout->addWidget(m_empty);
        layout->addStretch(2);
        // Leaves m_updated null and both lists empty, so updatedLine, keywordChips and
        // patternLines return nothing.
        return;
    }

    layout->addWidget(summaryBox(memory.learningFocusSummary, nullptr, 1.6, this));
    if (!memory.recentTopicKeywords.isEmpty()) {
        auto *label = new QLabel(l10n.pick(u"Recent Topics", u"最近话题"), this);
        label->setStyleSheet(QStringLiteral("font-weight: 600;"));
        layout->addWidget(label);
        auto *chips = new QWidget(this);
        auto *flow = new FlowLayout(chips, 8, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        // Takes the first six at most; a shorter list is used whole, since mid stops at its end.
        for (const QString &keyword : memory.recentTopicKeywords.mid(0, kMaxKeywords)) {
            auto *chip = new QLabel(keyword, chips);
            chip->setTextFormat(Qt::PlainText);
            chip->setStyleSheet(
                QStringLiteral("background: %1; color: %2; border-radius: 8px; padding: 4px 10px;")
                    .arg(ActiveTheme::argbName(s.secondaryContainer),
                         ActiveTheme::argbName(s.onSecondaryContainer)));
            flow->addWidget(chip);
            m_keywords << chip;
        }
        layout->addWidget(chips);
    }
    if (!memory.difficultyPatterns.isEmpty()) {
        auto *label = new QLabel(l10n.pick(u"Common Difficulties", u"常见难点"), this);
        label->setStyleSheet(QStringLiteral("font-weight: 600;"));
        layout->addWidget(label);
        // At most the first three patterns, in the order the memory holds them.
        for (const QString &pattern : memory.difficultyPatterns.mid(0, kMaxPatterns)) {
            auto *row = new QHBoxLayout;
            row->setSpacing(8);
            auto *dot = new QLabel(this);
            dot->setFixedSize(6, 6);
            // A radius of half the 6 px side turns the square into a dot.
            dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;")
                                   .arg(ActiveTheme::argbName(s.primary)));
            row->addWidget(dot, 0, Qt::AlignVCenter);
            auto *text = new QLabel(pattern, this);
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            row->addWidget(text, 1);
            layout->addLayout(row);
            m_patterns << text;
        }
    }
    // The full-width colon is used in both languages.
    m_updated = new QLabel(l10n.pick(u"Last updated", u"上次更新") + QStringLiteral("：")
                               + formatDate(memory.updatedAt),
                           this);
    m_updated->setObjectName(QStringLiteral("memoryUpdatedLine"));
    m_updated->setProperty("role", QStringLiteral("secondary"));
    layout->addWidget(m_updated);
    layout->addStretch(1);
}

// Pads month, day, hour and minute to two digits, so 9:07 becomes "09:07". Seconds are dropped.
QString MemoryDetailSheet::formatDate(const Timestamp &time)
{
    const QDateTime at = time.toDateTime();
    const QDate day = at.date();
    const QTime clock = at.time();
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(day.year())
        .arg(day.month(), 2, 10, QLatin1Char('0'))
        .arg(day.day(), 2, 10, QLatin1Char('0'))
        .arg(clock.hour(), 2, 10, QLatin1Char('0'))
        .arg(clock.minute(), 2, 10, QLatin1Char('0'));
}

QCoro::Task<void> MemoryDetailSheet::confirmClear()
{
    QPointer<MemoryDetailSheet> self(this);
    // Copied into the coroutine before the wait, so the code after it reads no member of a sheet
    // that may have been closed meanwhile.
    std::function<QCoro::Task<void>()> onClear = m_onClear;
    const bool confirmed = co_await PemmoChatDialogs::confirmClearMemory(this, m_container.l10n());
    // An empty callback is allowed: the dialog is still shown, but confirming it then does
    // nothing.
    if (!confirmed || !onClear)
        co_return;
    co_await onClear();
}

// Empty whenever a summary is shown in place of the placeholder.
QString MemoryDetailSheet::emptyText() const
{
    return m_empty ? m_empty->text() : QString();
}

// Returns the chips as displayed, so no more than kMaxKeywords of them.
QStringList MemoryDetailSheet::keywordChips() const
{
    QStringList out;
    for (const QLabel *chip : m_keywords)
        out << chip->text();
    return out;
}

QStringList MemoryDetailSheet::patternLines() const
{
    QStringList out;
    for (const QLabel *line : m_patterns)
        out << line->text();
    return out;
}

// Empty when the sheet shows the placeholder, which has no date line.
QString MemoryDetailSheet::updatedLine() const
{
    return m_updated ? m_updated->text() : QString();
}

// Adds one tile per catalog entry in catalog order, so an index into entries() is also an index
// into the catalog.
PersonaSheet::PersonaSheet(AppContainer &container, const QString &currentId, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("PersonaSheet"));
    const AppLocalizations &l10n = container.l10n();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 0, 20, 12);
    layout->setSpacing(8);
    auto *title = new QLabel(l10n.pick(u"Select Pemmo Role", u"选择Pemmo角色"), this);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    layout->addWidget(title);
    auto *text = new QLabel(
        l10n.pick(u"You choose the role type; Pemmo will gradually understand you better within "
                  u"that role without automatically switching styles.",
                  u"角色类型由你来选，Pemmo会在这个角色里逐步更懂你，但不会自动变成另一种风格。"),
        this);
    text->setWordWrap(true);
    text->setProperty("role", QStringLiteral("secondary"));
    layout->addWidget(text);

    const ColorScheme &s = ActiveTheme::scheme();
    const QList<PemmoPersonaProfile> &personas = PemmoPersonaCatalog::all();
    for (int i = 0; i < personas.size(); ++i) {
        const PemmoPersonaProfile &persona = personas.at(i);
        auto *tile = new SettingsTile(personaIcon(persona.id), this);
        tile->setObjectName(QStringLiteral("persona_") + persona.id);
        tile->setTitle(persona.name);
        tile->setSubtitle(persona.description);
        if (persona.id == currentId) {
            auto *check = new QLabel(tile);
            check->setObjectName(QStringLiteral("personaCheck"));
            check->setPixmap(
                MaterialIcons::pixmap(QStringLiteral("check"), s.primary, 22, devicePixelRatioF()));
            tile->setTrailingWidget(check);
            // Stays at -1 when currentId matches no persona; then no tile carries a check mark.
            m_checked = i;
        }
        // The lambda keeps its own copy of the id, which becomes the sheet's result.
        const QString id = persona.id;
        connect(tile, &SettingsTile::clicked, this, [this, id] {
            if (BottomSheet *sheet = BottomSheet::of(this))
                sheet->pop(id);
        });
        layout->addWidget(tile);
        m_entries << tile;
    }
}

// Any id other than the two tested here, an unknown one included, gets the heart.
QString PersonaSheet::personaIcon(const QString &personaId)
{
    if (personaId == PemmoPersonaCatalog::kStudyCoach)
        return QStringLiteral("sports");
    if (personaId == PemmoPersonaCatalog::kCalmReliable)
        return QStringLiteral("psychology");
    return QStringLiteral("favorite_border");
}

namespace PemmoChatDialogs {

// Not a coroutine itself: the texts are picked before it returns, so the l10n reference is not
// needed while the dialog is open.
QCoro::Task<bool> confirmClearMemory(QWidget *context, const AppLocalizations &l10n)
{
    return askFilled(context, l10n.pick(u"Clear Memory", u"清空记忆"),
                     l10n.pick(u"Pemmo will forget your learning preferences. This cannot be "
                               u"undone.",
                               u"清空后Pemmo将忘记你的学习偏好，无法恢复。"),
                     l10n.pick(u"Cancel", u"取消"), l10n.pick(u"Confirm", u"确认"));
}

// Works like confirmClearMemory and clears nothing itself; the caller acts on the answer.
QCoro::Task<bool> confirmClearConversation(QWidget *context, const AppLocalizations &l10n)
{
    return askFilled(context, l10n.pick(u"Clear conversation", u"清空对话"),
                     l10n.pick(u"This will restart the conversation from the opening message "
                               u"and cannot be undone.",
                               u"清空后将从新的开场语重新开始，无法恢复。"),
                     l10n.pick(u"Cancel", u"取消"), l10n.pick(u"Confirm", u"确认"));
}

} // namespace PemmoChatDialogs
