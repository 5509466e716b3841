/*
 * Builds the tag picker and carries its choice back to the coroutine that opened it. The
 * constructor lays out the widgets and starts loadTags(), which reads the stored tags, groups them
 * by category and has rebuildSections() draw a chip for each. A click on a chip runs toggleTag(),
 * and the input line runs addCustomTag(); both change m_selectedTags and end in a redraw.
 * m_selectedTags is the one record of the choice, and the chips are thrown away and made anew from
 * it. Apply emits the choice before it closes the sheet, so show() has it when it resumes.
 */
#include "widgets/tag_selection_sheet.h"

#include "app/app_container.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/text_utils.h"
#include "widgets/bottom_sheet.h"
#include "widgets/flow_layout.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

namespace {

// Tags count as the same by id alone, so a chosen tag still matches after a reload brings it back
// with another name or colour.
bool holdsId(const TagList &tags, qint64 id)
{
    return std::any_of(tags.cbegin(), tags.cend(), [id](const Tag &t) { return t.id == id; });
}

} // namespace

// m_sections starts without a parent and is handed to the scroll area below. It has to stay
// declared before m_sectionsLayout, whose initialiser uses it.
TagSelectionSheet::TagSelectionSheet(AppContainer &container, TagList initialTags, QString title,
                                     QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_title(std::move(title))
    , m_selectedTags(std::move(initialTags))
    , m_categoryField(new QLineEdit(this))
    , m_nameField(new QLineEdit(this))
    , m_apply(new QPushButton(this))
    , m_body(new QStackedWidget(this))
    , m_sections(new QWidget)
    , m_sectionsLayout(new QVBoxLayout(m_sections))
{
    setObjectName(QStringLiteral("tagSelectionSheet"));
    const AppLocalizations &l10n = m_container.l10n();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 24, 16, 24);
    layout->setSpacing(12);

    auto *top = new QHBoxLayout;
    auto *heading = new QLabel(m_title, this);
    QFont headingFont = heading->font();
    headingFont.setPixelSize(18);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    top->addWidget(heading, 1);
    m_apply->setText(l10n.pick(u"Apply", u"应用"));
    m_apply->setObjectName(QStringLiteral("tagSheetApply"));
    m_apply->setProperty("variant", QStringLiteral("text"));
    QFont applyFont = m_apply->font();
    applyFont.setPixelSize(16);
    applyFont.setBold(true);
    m_apply->setFont(applyFont);
    top->addWidget(m_apply);
    layout->addLayout(top);

    auto *input = new QHBoxLayout;
    m_categoryField->setPlaceholderText(l10n.pick(u"Category (optional)", u"分组(选填)"));
    m_nameField->setPlaceholderText(l10n.pick(u"New tag...", u"输入新标签..."));
    auto *add = new QPushButton(this);
    add->setObjectName(QStringLiteral("tagSheetAdd"));
    add->setProperty("variant", QStringLiteral("text"));
    add->setStyleSheet(QStringLiteral("QPushButton { padding: 0; min-width: 40px; }"));
    add->setIcon(MaterialIcons::icon(QStringLiteral("add_circle"), QColor(0x21, 0x96, 0xF3), 28));
    add->setIconSize(QSize(28, 28));
    add->setAccessibleName(l10n.pick(u"Add tag", u"添加标签"));
    input->addWidget(m_categoryField, 2);
    input->addWidget(m_nameField, 3);
    input->addWidget(add);
    layout->addLayout(input);

    auto *progress = new QProgressBar;
    // An empty range makes the bar a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(120);
    auto *loading = new QWidget;
    auto *loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(progress, 0, Qt::AlignCenter);
    // Page 0 is the loading page and the scroll area added below is page 1. rebuildSections()
    // switches by that index, so the order matters.
    m_body->addWidget(loading);
    auto *scroll = new QScrollArea;
    // The sections take the width of the viewport, which gives the chips a width to wrap at.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The sections lie on the sheet's own surface.
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    m_sectionsLayout->setContentsMargins(0, 0, 0, 0);
    m_sectionsLayout->setSpacing(0);
    scroll->setWidget(m_sections);
    m_sections->setAutoFillBackground(false); // setWidget turned it on
    m_body->addWidget(scroll);
    layout->addWidget(m_body, 1);

    // The order counts: applied fills the result in show() before pop() closes the sheet. Without
    // an enclosing BottomSheet the signal is all that happens.
    connect(m_apply, &QPushButton::clicked, this, [this] {
        emit applied(m_selectedTags);
        if (BottomSheet *sheet = BottomSheet::of(this))
            sheet->pop(true);
    });
    connect(add, &QPushButton::clicked, this, [this] { addCustomTag(); });
    connect(m_nameField, &QLineEdit::returnPressed, this, [this] { addCustomTag(); });

    // Comes last because the task starts running at once. If the tags were ready without a wait,
    // rebuildSections() would run inside this call and needs both pages in place.
    loadTags();
}

QCoro::Task<std::optional<TagList>> TagSelectionSheet::show(QWidget *parent,
                                                             AppContainer &container,
                                                             TagList initialTags, QString title)
{
    // Shared between this coroutine and the connection below, so the value outlives the sheet. It
    // stays empty unless applied fires, which is how a dismissal gives none.
    auto result = std::make_shared<std::optional<TagList>>();
    auto *sheet = new TagSelectionSheet(container, std::move(initialTags), std::move(title));
    connect(sheet, &TagSelectionSheet::applied, sheet,
            [result](const TagList &tags) { *result = tags; });
    BottomSheetOptions options;
    options.heightFraction = 0.8;
    options.scrollControlled = true;
    co_await BottomSheet::show(parent, sheet, options);
    co_return *result;
}

QCoro::Task<void> TagSelectionSheet::loadTags()
{
    // The widget can be deleted while the repository works, so no member may be touched after the
    // wait until this pointer has been checked.
    QPointer<TagSelectionSheet> self(this);
    const TagList tags = co_await m_container.repository().getAllTags();
    if (!self)
        co_return;
    m_tagsByCategory = TagNames::groupByCategory(tags);
    // Set once and not raised again by later loads, so a reload after adding a tag keeps the old
    // chips up until the new ones are drawn.
    m_isLoading = false;
    rebuildSections();
    emit tagsShown();
}

// Removes the tag if it is chosen and appends it otherwise. With ids 3, 7 chosen, toggling 3
// leaves 7, and toggling 3 again gives 7, 3, so a tag chosen anew moves to the end.
void TagSelectionSheet::toggleTag(const Tag &tag)
{
    if (holdsId(m_selectedTags, tag.id)) {
        m_selectedTags.removeIf([&tag](const Tag &t) { return t.id == tag.id; });
    } else {
        m_selectedTags.append(tag);
    }
    rebuildSections();
}

// Gets or creates the typed tag, selects it and reloads the list. A blank name does nothing; if
// both attempts throw, it returns with the typed text still in the field.
QCoro::Task<void> TagSelectionSheet::addCustomTag()
{
    const QString name = TextUtils::trimmed(m_nameField->text());
    if (name.isEmpty())
        co_return;
    QString category = TextUtils::trimmed(m_categoryField->text());
    if (category.isEmpty())
        category = TagNames::customCategory;
    QPointer<TagSelectionSheet> self(this);
    // Taken before the first wait so that the retry loop doesn't go through the widget, which may
    // be gone by the second attempt.
    DataRepository &repository = m_container.repository();
    std::optional<Tag> tag;
    for (int attempt = 0; attempt < 2 && !tag; ++attempt) {
        // A second creation of the same new name can lose the race for the
        // unique name; the retry then finds the tag that won.
        try {
            tag = co_await repository.getOrCreateTag(name, category);
        } catch (const std::exception &) {
        }
    }
    if (!tag)
        co_return;
    if (!self)
        co_return;
    // Only the name is cleared. The category stays, so the next tag can go into the same group.
    m_nameField->clear();
    // The name may belong to a tag that is already chosen; appending it again would put it in the
    // result twice.
    if (!holdsId(m_selectedTags, tag->id))
        m_selectedTags.append(*tag);
    co_await loadTags();
}

QPushButton *TagSelectionSheet::makeChip(const Tag &tag)
{
    const bool chosen = holdsId(m_selectedTags, tag.id);
    auto *chip = new QPushButton(tagDisplayName(tag, m_container.l10n()));
    chip->setObjectName(QStringLiteral("tagChip"));
    chip->setProperty("tagId", tag.id);
    chip->setCursor(Qt::PointingHandCursor);
    // The low 32 bits are read as alpha, red, green, blue, and the stored alpha is then replaced.
    // 0xFF2196F3 becomes #cc2196f3 when chosen and #4c2196f3 when not.
    QColor fill = QColor::fromRgba(QRgb(quint32(tag.colorCode)));
    fill.setAlphaF(chosen ? 0.8 : 0.3);
    chip->setStyleSheet(
        QStringLiteral("QPushButton { font-size: 13px; padding: 4px 12px; border-radius: 16px;"
                       " background: %1; color: %2; font-weight: %3; border: 1px solid %4; }")
            .arg(fill.name(QColor::HexArgb),
                 chosen ? QStringLiteral("#1C1C1C") : QStringLiteral("#555555"),
                 chosen ? QStringLiteral("bold") : QStringLiteral("normal"),
                 chosen ? QStringLiteral("#1C1C1C") : QStringLiteral("transparent")));
    // The tag is captured by value, since a reload replaces the groups it came from while this
    // chip may still be there.
    connect(chip, &QPushButton::clicked, this, [this, tag] { toggleTag(tag); });
    return chip;
}

// Empties the layout and draws all sections again from m_tagsByCategory and m_selectedTags. Before
// the first load has finished it does nothing, so the loading page stays.
void TagSelectionSheet::rebuildSections()
{
    if (m_isLoading)
        return;
    while (QLayoutItem *item = m_sectionsLayout->takeAt(0)) {
        // Spacings and the stretch have no widget. A chip's own click can lead here, so its
        // deletion waits for the event loop instead of happening inside its signal.
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        // takeAt() hands over the item but leaves the widget alone, so each is disposed of
        // separately.
        delete item;
    }
    const AppLocalizations &l10n = m_container.l10n();
    for (const auto &[category, tags] : std::as_const(m_tagsByCategory)) {
        auto *heading = new QLabel(categoryDisplayName(category, l10n));
        // Category names can be typed by the user; markup in them is shown as typed.
        heading->setTextFormat(Qt::PlainText);
        heading->setStyleSheet(
            QStringLiteral("color: #607D8B; font-size: 14px; font-weight: bold;"));
        heading->setContentsMargins(0, 12, 0, 12);
        m_sectionsLayout->addWidget(heading);
        auto *chips = new QWidget;
        auto *flow = new FlowLayout(chips, 8, 8);
        for (const Tag &tag : tags)
            flow->addWidget(makeChip(tag));
        m_sectionsLayout->addWidget(chips);
        auto *divider = new QFrame;
        divider->setFrameShape(QFrame::HLine);
        divider->setStyleSheet(QStringLiteral("color: %1;")
                                   .arg(ActiveTheme::scheme().outlineVariant.name()));
        m_sectionsLayout->addSpacing(8);
        m_sectionsLayout->addWidget(divider);
    }
    // Takes up the spare height, so that a few sections stay at the top instead of spreading out.
    m_sectionsLayout->addStretch(1);
    m_body->setCurrentIndex(1);
}
