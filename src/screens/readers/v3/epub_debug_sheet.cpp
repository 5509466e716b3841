/*
 * Shows a snapshot of the reader's state as text lines, with two switches for the debug overlays.
 * The constructor gathers the facts from the screen, turns them into strings and makes one label
 * for each; the labels are not refreshed while the sheet is open. The switches work live: a toggle
 * is written to the preferences and passed to the screen at once. Gathering and wording are
 * separate steps, so the lines can be made from plain facts without a widget.
 */
#include "screens/readers/v3/epub_debug_sheet.h"

#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "services/reader_engine_prefs.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// A missing text and an empty one both show as "--", so a line never ends in nothing after its
// label.
QString orDash(const std::optional<QString> &text)
{
    return text && !text->isEmpty() ? *text : QStringLiteral("--");
}

QWidget *switchRow(QCheckBox *box, const QString &subtitle, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(2);
    // Adding the box to this layout also makes the row its parent, in place of the sheet it was
    // created with.
    layout->addWidget(box);
    auto *sub = new QLabel(subtitle, row);
    sub->setProperty("role", QStringLiteral("secondary"));
    sub->setWordWrap(true);
    // Indents the hint so that it lines up further right than the checkbox itself.
    sub->setContentsMargins(28, 0, 0, 0);
    layout->addWidget(sub);
    return row;
}

} // namespace

QStringList EpubDebugSheet::factLines(const Facts &facts)
{
    const ParsedEpub *book = facts.book;
    // Reads a field only if there is a book. Without one the text lines show "--", the chapter and
    // toc counts 0 and the fixed layout line "否", so the list has the same number of lines either
    // way.
    const auto text = [book](auto field) -> std::optional<QString> {
        return book ? std::optional<QString>(field(*book)) : std::nullopt;
    };
    return {
        QStringLiteral("标题：") + orDash(text([](const ParsedEpub &b) { return b.title; })),
        QStringLiteral("作者：") + orDash(book ? book->author : std::nullopt),
        QStringLiteral("OPF：") + orDash(text([](const ParsedEpub &b) { return b.opfPath; })),
        QStringLiteral("spine 章节数：") + QString::number(book ? book->chapters.size() : 0),
        QStringLiteral("toc 项数：") + QString::number(book ? book->toc.size() : 0),
        QStringLiteral("固定版面：")
            + (book && book->isFixedLayout ? QStringLiteral("是") : QStringLiteral("否")),
        QStringLiteral("已解析章节：") + QString::number(facts.parsedChapters),
        QStringLiteral("当前窗口分页：") + QString::number(facts.windowPages),
        QStringLiteral("已缓存章节：") + QString::number(facts.cachedChapters),
        QStringLiteral("示例 CFI：") + orDash(facts.firstReadableCfi),
    };
}

// Takes at most two chapters: with one in the book the loop runs once, with none or no book the
// result is empty and the caller leaves out the heading too.
QStringList EpubDebugSheet::firstChapterLines(const ParsedEpub *book)
{
    QStringList lines;
    if (!book)
        return lines;
    for (int i = 0; i < std::min<qsizetype>(2, book->chapters.size()); ++i) {
        // A chapter without a usable title is named by its href. The number shown is the chapter's
        // own index, not the loop counter.
        const SpineChapter &chapter = book->chapters.at(i);
        const QString name
            = chapter.title && !chapter.title->isEmpty() ? *chapter.title : chapter.href;
        lines.append(QStringLiteral("- ") + QString::number(chapter.index) + QStringLiteral(": ")
                     + name);
    }
    return lines;
}

EpubDebugSheet::Facts EpubDebugSheet::factsOf(EpubV3ReaderScreen &screen)
{
    Facts facts;
    // A bare pointer that does not keep the book alive. The facts are meant for immediate use, as
    // in the constructor, and not for storing.
    facts.book = screen.parsedEpub().get();
    // Counts the filled slots: a list of parsed, empty, parsed gives 2. This can differ from the
    // cached count below, which comes from the page window.
    for (const std::optional<NormalizedChapter> &chapter : screen.chapters())
        facts.parsedChapters += chapter ? 1 : 0;
    const EpubPageWindow &window = screen.pageWindow();
    facts.windowPages = int(window.pages().size());
    facts.cachedChapters = int(window.loadedChapterIndexes().size());
    facts.firstReadableCfi = screen.firstReadableCfi();
    return facts;
}

EpubDebugSheet::EpubDebugSheet(EpubV3ReaderScreen &screen, PreferenceStore &preferences,
                               QWidget *parent)
    : QWidget(parent)
    , m_screen(screen)
    , m_preferences(preferences)
    , m_layout(new QCheckBox(QStringLiteral("显示布局调试覆盖层"), this))
    , m_selection(new QCheckBox(QStringLiteral("显示选区调试覆盖层"), this))
{
    setObjectName(QStringLiteral("epubDebugSheet"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 8, 24, 24);
    layout->setSpacing(6);
    auto *title = new QLabel(QStringLiteral("V3 调试信息"), this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
    layout->addWidget(title);
    const Facts facts = factsOf(screen);
    for (const QString &line : factLines(facts)) {
        auto *label = new QLabel(line, this);
        label->setObjectName(QStringLiteral("debugFact"));
        // Titles and paths come from the book, so they are shown literally and not interpreted as
        // rich text.
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    const QStringList chapters = firstChapterLines(facts.book);
    if (!chapters.isEmpty()) {
        auto *heading = new QLabel(QStringLiteral("前两章："), this);
        heading->setStyleSheet(QStringLiteral("font-weight: 600;"));
        layout->addSpacing(4);
        layout->addWidget(heading);
        for (const QString &line : chapters) {
            auto *label = new QLabel(line, this);
            label->setObjectName(QStringLiteral("debugChapter"));
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            layout->addWidget(label);
        }
    }
    layout->addSpacing(8);
    m_layout->setObjectName(QStringLiteral("debugLayoutSwitch"));
    // Both switches get their state before the toggled signals are connected below, so opening the
    // sheet neither writes preferences nor sets the overlays.
    m_layout->setChecked(screen.debugLayout());
    m_selection->setObjectName(QStringLiteral("debugSelectionSwitch"));
    m_selection->setChecked(screen.debugSelection());
    layout->addWidget(
        switchRow(m_layout, QStringLiteral("用于页边界、行盒与 offset 范围调试"), this));
    layout->addWidget(
        switchRow(m_selection, QStringLiteral("用于选区、坐标和字符范围映射调试"), this));
    // The screen takes both overlay flags together, so each handler passes its own new value and
    // reads the other from the screen, leaving that one as it is.
    connect(m_layout, &QCheckBox::toggled, this, [this](bool on) {
        ReaderEnginePrefs::setDebugLayout(m_preferences, on);
        m_screen.setDebugOverlays(on, m_screen.debugSelection());
    });
    connect(m_selection, &QCheckBox::toggled, this, [this](bool on) {
        ReaderEnginePrefs::setDebugSelection(m_preferences, on);
        m_screen.setDebugOverlays(m_screen.debugLayout(), on);
    });
    // Polishing applies the style sheet fonts, which can change the size a label asks for. It is
    // done for all descendants, including those inside the switch rows, before the layout is
    // measured again.
    for (QWidget *child : findChildren<QWidget *>())
        child->ensurePolished();
    // The hints the layout cached before polishing are too small.
    layout->invalidate();
}
