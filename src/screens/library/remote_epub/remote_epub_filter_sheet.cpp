/*
 * Builds a modal-style choice of catalog filters around one private draft query, which is copied
 * from the caller's query and handed back only on acceptance. Every chip carries its field and
 * bare value as dynamic properties; a click goes through toggle, which replaces the draft, and
 * restyleChips then repaints all chips from that draft. The chips therefore hold no selection of
 * their own, and any new way of changing the draft has to end with restyleChips. Callers normally
 * enter through ask, a coroutine that shows the dialog and resumes when it finishes.
 */
#include "screens/library/remote_epub/remote_epub_filter_sheet.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "widgets/dialog_result.h"
#include "widgets/flow_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QLabel *boldLabel(const QString &text, int pixelSize, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(true);
    label->setFont(font);
    return label;
}

} // namespace

// Builds one section per facet list that has values, then shows the draft's current choices on the
// chips. A chosen value that gets no chip, because it lies past the limit or its facets are
// absent, still stays in the draft until its field is toggled or cleared.
RemoteEpubFilterSheet::RemoteEpubFilterSheet(const RemoteEpubCatalogQuery &query,
                                             const std::optional<RemoteEpubCatalogFacets> &facets,
                                             const AppLocalizations &l10n, QWidget *parent)
    : QDialog(parent)
    , m_draft(query)
{
    setObjectName(QStringLiteral("RemoteEpubFilterSheet"));
    setWindowTitle(l10n.pick(u"Filters", u"筛选"));
    setSizeGripEnabled(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->addWidget(boldLabel(l10n.pick(u"Filters", u"筛选"), 18, this), 1);
    auto *clear = new QPushButton(l10n.pick(u"Clear filters", u"清除筛选"), this);
    clear->setObjectName(QStringLiteral("filterSheetClear"));
    clear->setProperty("variant", QStringLiteral("text"));
    clear->setCursor(Qt::PointingHandCursor);
    connect(clear, &QPushButton::clicked, this, &RemoteEpubFilterSheet::clearDraftFilters);
    header->addWidget(clear);
    layout->addLayout(header);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *sections = new QWidget(scroll);
    auto *sectionsLayout = new QVBoxLayout(sections);
    // The 8 px on the right keep the chips clear of the vertical scroll bar.
    sectionsLayout->setContentsMargins(0, 0, 8, 0);
    sectionsLayout->setSpacing(8);
    // The layout is installed before the widget is handed over, as QScrollArea requires for the
    // content to be sized and shown properly.
    scroll->setWidget(sections);

    struct Section
    {
        QString title;
        // Points into the facets passed to the constructor, or into the empty fallback below, so a
        // Section must not outlive the constructor.
        const QList<RemoteEpubFacetCount> *values;
        QString field;
    };
    // Stands in when no facets were given: all its lists are empty, so every section is skipped
    // and only the header and the confirm button remain.
    const RemoteEpubCatalogFacets none;
    const RemoteEpubCatalogFacets &f = facets ? *facets : none;
    const Section table[] = {
        {l10n.pick(u"Category", u"分类"), &f.categories, QStringLiteral("category")},
        {l10n.pick(u"Audience", u"适用阶段"), &f.audienceStages, QStringLiteral("audienceStage")},
        {l10n.pick(u"Grade band", u"年级段"), &f.gradeBands, QStringLiteral("gradeBand")},
        {l10n.pick(u"Reading level", u"阅读等级"), &f.readingLevels,
         QStringLiteral("readingLevel")},
        {l10n.pick(u"Language", u"语言"), &f.languages, QStringLiteral("language")},
        {l10n.pick(u"Tag", u"标签"), &f.tags, QStringLiteral("tag")},
    };
    for (const Section &section : table) {
        if (section.values->isEmpty())
            continue;
        sectionsLayout->addSpacing(4);
        sectionsLayout->addWidget(boldLabel(section.title, 14, sections));
        auto *wrap = new QWidget(sections);
        auto *flow = new FlowLayout(wrap, 8, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        for (qsizetype i = 0; i < section.values->size() && i < kMaxChips; ++i) {
            const RemoteEpubFacetCount &facet = section.values->at(i);
            auto *chip = new QToolButton(wrap);
            chip->setObjectName(QStringLiteral("facetChip"));
            // restyleChips reads these two properties back to decide whether the chip is on. The
            // bare name is kept apart because the visible text also holds the count: a value
            // "History" with count 12 reads "History 12", which would never equal the draft's
            // value.
            chip->setProperty("field", section.field);
            chip->setProperty("facetName", facet.name);
            chip->setText(facet.name + QLatin1Char(' ') + QString::number(facet.count));
            chip->setCheckable(true);
            chip->setCursor(Qt::PointingHandCursor);
            // Copied for the lambda, since the section table is gone by the time a chip is
            // clicked.
            const QString field = section.field;
            const QString name = facet.name;
            connect(chip, &QToolButton::clicked, this,
                    [this, field, name] { toggle(field, name); });
            flow->addWidget(chip);
            m_chips.append(chip);
        }
        sectionsLayout->addWidget(wrap);
    }
    sectionsLayout->addStretch(1);
    layout->addWidget(scroll, 1);

    auto *confirm = new QPushButton(l10n.pick(u"Confirm", u"确认"), this);
    confirm->setObjectName(QStringLiteral("filterSheetConfirm"));
    confirm->setCursor(Qt::PointingHandCursor);
    connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(confirm);
    // Needs m_chips to be filled; before this call no chip shows the incoming query's selection.
    restyleChips();

    if (parent) {
        const QWidget *window = parent->window();
        // Two thirds of the window's width, held between 360 and 640, and 78 percent of its
        // height, at least 320. A 900 by 800 window gives 600 by 624; one 1200 wide would give 800
        // and is held at 640.
        resize(qBound(360, window->width() * 2 / 3, 640), qMax(320, window->height() * 78 / 100));
    } else {
        resize(520, 600);
    }
}

// Returns the edited draft on acceptance and nullopt for any other result, so a caller can tell
// "cancelled" from "confirmed with no filters". The arguments are taken by value because a
// coroutine may outlive the caller's originals while it is suspended.
QCoro::Task<std::optional<RemoteEpubCatalogQuery>>
RemoteEpubFilterSheet::ask(QWidget *parent, RemoteEpubCatalogQuery query,
                           std::optional<RemoteEpubCatalogFacets> facets,
                           const AppLocalizations &l10n)
{
    auto *sheet
        = new RemoteEpubFilterSheet(query, facets, l10n, parent ? parent->window() : nullptr);
    // The draft is read before the dialog goes away.
    auto draft = std::make_shared<RemoteEpubCatalogQuery>(query);
    // The lambda and this coroutine share the copy, so it stays readable after the sheet is
    // destroyed. Nothing after the co_await may touch the sheet itself.
    connect(sheet, &QDialog::finished, sheet, [sheet, draft] { *draft = sheet->draft(); });
    auto waiting = awaitDialogResult(sheet);
    const int result = co_await waiting;
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return *draft;
}

// Maps a chip's field string to the draft's member. A string that matches none of the five names
// tested counts as the tag field, and toggle uses the same fallback, so a new field must be added
// to both.
std::optional<QString> RemoteEpubFilterSheet::fieldValue(const QString &field) const
{
    if (field == QLatin1String("category"))
        return m_draft.category;
    if (field == QLatin1String("audienceStage"))
        return m_draft.audienceStage;
    if (field == QLatin1String("gradeBand"))
        return m_draft.gradeBand;
    if (field == QLatin1String("readingLevel"))
        return m_draft.readingLevel;
    if (field == QLatin1String("language"))
        return m_draft.language;
    return m_draft.tag;
}

// Selects the value, or empties the field if that value was already chosen. Picking another value
// in the same field replaces the old one, which is what keeps each field to a single choice.
void RemoteEpubFilterSheet::toggle(const QString &field, const QString &name)
{
    // An unset field compares unequal to any name, so the first click always selects.
    const bool selected = fieldValue(field) == name;
    RemoteEpubCatalogQuery::Changes changes;
    if (field == QLatin1String("category")) {
        changes.category = name;
        // On a second click both the name and the clear flag are set, so this relies on copyWith
        // letting the flag win over the value.
        changes.clearCategory = selected;
    } else if (field == QLatin1String("audienceStage")) {
        changes.audienceStage = name;
        changes.clearAudienceStage = selected;
    } else if (field == QLatin1String("gradeBand")) {
        changes.gradeBand = name;
        changes.clearGradeBand = selected;
    } else if (field == QLatin1String("readingLevel")) {
        changes.readingLevel = name;
        changes.clearReadingLevel = selected;
    } else if (field == QLatin1String("language")) {
        changes.language = name;
        changes.clearLanguage = selected;
    } else {
        changes.tag = name;
        changes.clearTag = selected;
    }
    m_draft = m_draft.copyWith(changes);
    restyleChips();
}

void RemoteEpubFilterSheet::clearDraftFilters()
{
    // Designated initializers must follow the declaration order of the members of Changes, which
    // is why the order here differs from that of the sections.
    m_draft = m_draft.copyWith({.clearCategory = true,
                                .clearLanguage = true,
                                .clearAudienceStage = true,
                                .clearReadingLevel = true,
                                .clearGradeBand = true,
                                .clearTag = true});
    restyleChips();
}

// Brings every chip in line with the draft, including the one just clicked, whose checked state Qt
// has already flipped. Going over all of them is what switches off the previously chosen chip of
// the same field.
void RemoteEpubFilterSheet::restyleChips()
{
    const ColorScheme &s = ActiveTheme::scheme();
    const QString selected = QStringLiteral("QToolButton { border: 1px solid %1; border-radius: "
                                            "8px; padding: 5px 12px; color: %2;"
                                            " background: %3; font-weight: 600; }")
                                 .arg(s.secondaryContainer.name(), s.onSecondaryContainer.name(),
                                      s.secondaryContainer.name());
    // The hover colour is written with its alpha in front (#AARRGGBB), since the plain name()
    // would drop the transparency.
    const QString plain
        = QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 8px; padding: 5px "
                         "12px; color: %2;"
                         " background: transparent; } QToolButton:hover { background: %3; }")
              .arg(s.outlineVariant.name(), s.onSurfaceVariant.name(),
                   ActiveTheme::withAlpha(s.onSurface, 0.08).name(QColor::HexArgb));
    for (QToolButton *chip : std::as_const(m_chips)) {
        const bool on = fieldValue(chip->property("field").toString())
            == chip->property("facetName").toString();
        // setChecked does not emit clicked, so this cannot lead back into toggle.
        chip->setChecked(on);
        chip->setStyleSheet(on ? selected : plain);
    }
}
