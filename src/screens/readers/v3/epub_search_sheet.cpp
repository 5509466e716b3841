/*
 * Shows the search field, a status line and the list of hits, and turns typing, clicks and keys
 * into searches, choices and steps. Edited text goes out through the search function given to the
 * constructor, and the notifier's changes come back to render, which lists hits only if they
 * belong to the text now in the field. A choice or a step leaves as a signal; the sheet itself
 * never moves the reader. Enter pressed before the hits are in is remembered and answered by a
 * later render.
 */
#include "screens/readers/v3/epub_search_sheet.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Shared by sizeHint and paint, which must agree or the rows would be cut off or leave gaps.
constexpr int kRowPadding = 10;
constexpr int kSidePadding = 20;
const QColor kMatchBackground = QColor::fromRgba(0xFFFFF3B0);

// Both the measuring and the painting take their fonts from these helpers, so the height reserved
// fits the text drawn.
QFont titleFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(12);
    return font;
}

QFont snippetFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(14);
    return font;
}

} // namespace

void EpubSearchResultsModel::setResults(const QList<EpubSearchResult> &results)
{
    // A reset makes the view forget its current row, which is why render calls this only for a
    // list that really changed.
    beginResetModel();
    m_results = results;
    endResetModel();
}

int EpubSearchResultsModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_results.size());
}

QVariant EpubSearchResultsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_results.size())
        return {};
    const EpubSearchResult &result = m_results.at(index.row());
    // The rows are painted straight from the results; this text serves assistive tools and the
    // view's keyboard search. simplified() also removes the leading space left by an empty title.
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return QString(result.chapterTitle + u' ' + result.snippet).simplified();
    return {};
}

QSize EpubSearchResultDelegate::sizeHint(const QStyleOptionViewItem &option,
                                         const QModelIndex &) const
{
    // One height for every row, so a list of thousands of hits never measures
    // them all.
    const QFontMetrics title(titleFont(option.font));
    const QFontMetrics snippet(snippetFont(option.font));
    // Padding above and below, the title, a gap of 4, two snippet lines and one pixel for the
    // divider. With a title height of 16 and a line spacing of 18 that is 20 + 16 + 4 + 36 + 1 =
    // 77. The room is kept even if a title is empty or a snippet has one line.
    return QSize(option.rect.width(),
                 2 * kRowPadding + title.height() + 4 + 2 * snippet.lineSpacing() + 1);
}

void EpubSearchResultDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                     const QModelIndex &index) const
{
    // Painting needs the match offsets, which data() does not offer, so the model itself is asked.
    // Under another model, a proxy included, the rows stay blank.
    const auto *model = qobject_cast<const EpubSearchResultsModel *>(index.model());
    if (!model || index.row() >= model->results().size())
        return;
    const EpubSearchResult &result = model->results().at(index.row());
    const ColorScheme &scheme = ActiveTheme::scheme();
    painter->save();
    const QRect rect = option.rect;
    if (option.state & (QStyle::State_MouseOver | QStyle::State_HasFocus | QStyle::State_Selected))
        painter->fillRect(rect, ActiveTheme::withAlpha(scheme.onSurface, 0.06));
    const int width = rect.width() - 2 * kSidePadding;
    int y = rect.top() + kRowPadding;

    const QFont tFont = titleFont(option.font);
    const QFontMetrics tMetrics(tFont);
    if (!result.chapterTitle.isEmpty()) {
        painter->setFont(tFont);
        painter->setPen(scheme.primary);
        painter->drawText(QRect(rect.left() + kSidePadding, y, width, tMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          tMetrics.elidedText(result.chapterTitle, Qt::ElideRight, width));
    }
    // Moves down even without a title, so the snippets sit at the same height in each row.
    y += tMetrics.height() + 4;

    // Line breaks would cut the two lines short; the match keeps its place
    // because each break becomes exactly one space.
    QString snippet = result.snippet;
    // Replaced one for one, so the match offsets still hold: "a\r\nb" becomes "a", two spaces and
    // "b", four characters as before.
    snippet.replace(u'\n', u' ').replace(u'\r', u' ').replace(QChar(0x2029), u' ');
    const QFont sFont = snippetFont(option.font);
    const QFontMetricsF sMetrics(sFont);
    QTextLayout layout(snippet, sFont);
    QTextOption textOption;
    // A word wider than the row is broken inside instead of running past the edge.
    textOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(textOption);
    // Keeps the match inside the snippet and its length from going negative. In a snippet of 20
    // characters, a match from 18 to 25 becomes 18 to 20, length 2.
    const int matchStart = std::clamp(result.snippetMatchStart, 0, int(snippet.size()));
    const int matchEnd = std::clamp(result.snippetMatchEnd, matchStart, int(snippet.size()));
    QTextLayout::FormatRange match;
    match.start = matchStart;
    match.length = matchEnd - matchStart;
    match.format.setFontWeight(QFont::Bold);
    match.format.setBackground(kMatchBackground);
    // Dark text on the yellow, also in dark themes.
    match.format.setForeground(QColor(0x1C, 0x1C, 0x1C));
    layout.setFormats({match});
    const double ellipsis = sMetrics.horizontalAdvance(QStringLiteral("…"));
    layout.beginLayout();
    double lineY = 0;
    int shown = 0;
    bool cut = false;
    for (int i = 0; i < 2; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The second line is made narrower by the width of the ellipsis, so there is room for it
        // if text is left over.
        line.setLineWidth(i == 1 ? width - ellipsis : width);
        line.setPosition(QPointF(0, lineY));
        lineY += sMetrics.lineSpacing();
        // The number of characters placed so far. If two lines hold 35 and 33 of 80 characters,
        // this ends at 68, and being less than 80 it marks the snippet as cut.
        shown = line.textStart() + line.textLength();
    }
    layout.endLayout();
    cut = shown < snippet.size();
    painter->setPen(scheme.onSurface);
    const QPointF origin(rect.left() + kSidePadding, y);
    layout.draw(painter, origin);
    if (cut && layout.lineCount() == 2) {
        const QTextLine last = layout.lineAt(1);
        painter->setFont(sFont);
        // drawText at a point takes the baseline, hence the added ascent. The natural width puts
        // the ellipsis right behind the last letter rather than at the row's edge.
        painter->drawText(
            QPointF(origin.x() + last.naturalTextWidth(), origin.y() + last.y() + last.ascent()),
            QStringLiteral("…"));
    }
    painter->fillRect(QRectF(rect.left() + kSidePadding, rect.bottom(), width, 1),
                      scheme.outlineVariant);
    painter->restore();
}

// The notifier and the localizations are held by reference and must outlive the sheet.
EpubSearchSheet::EpubSearchSheet(EpubSearchNotifier &notifier, const AppLocalizations &l10n,
                                 std::function<void(const QString &)> runSearch, QWidget *parent)
    : QWidget(parent)
    , m_notifier(notifier)
    , m_l10n(l10n)
    , m_runSearch(std::move(runSearch))
    , m_field(new QLineEdit(this))
    , m_clear(new QToolButton(this))
    , m_status(new QLabel(this))
    , m_list(new QListView(this))
    , m_model(new EpubSearchResultsModel(this))
{
    setObjectName(QStringLiteral("epubSearchSheet"));
    const ColorScheme &scheme = ActiveTheme::scheme();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(8);

    auto *fieldRow = new QHBoxLayout;
    fieldRow->setContentsMargins(16, 0, 16, 0);
    m_field->setObjectName(QStringLiteral("epubSearchField"));
    m_field->setPlaceholderText(l10n.pick(u"Enter keyword to search", u"输入关键词搜索全书"));
    m_field->addAction(MaterialIcons::icon(QStringLiteral("search"), scheme.onSurfaceVariant, 20),
                       QLineEdit::LeadingPosition);
    // The filter gets the key presses first, before the field or the list acts on them.
    m_field->installEventFilter(this);
    fieldRow->addWidget(m_field, 1);
    m_clear->setObjectName(QStringLiteral("epubSearchClear"));
    m_clear->setIcon(MaterialIcons::icon(QStringLiteral("close"), scheme.onSurfaceVariant, 20));
    m_clear->setToolTip(l10n.pick(u"Clear", u"清除"));
    m_clear->setVisible(false);
    fieldRow->addWidget(m_clear);
    layout->addLayout(fieldRow);

    m_status->setObjectName(QStringLiteral("epubSearchStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setProperty("role", QStringLiteral("secondary"));
    m_status->setContentsMargins(20, 0, 20, 0);
    layout->addWidget(m_status);

    m_list->setObjectName(QStringLiteral("epubSearchResults"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new EpubSearchResultDelegate(m_list));
    // Lets the view measure one row and use that for the rest, which is right only while sizeHint
    // gives the same height for every row.
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // The hover shade in the delegate needs mouse moves without a pressed button.
    m_list->setMouseTracking(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    m_list->viewport()->setAutoFillBackground(false);
    m_list->installEventFilter(this);
    layout->addWidget(m_list, 1);

    // textEdited reports only the user's edits, not clear() or setText(), so the clear button
    // below has to do its own resetting.
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString &text) {
        // A step remembered for the earlier text must not fire on the hits of the new one.
        m_stepWhenSearched.reset();
        m_clear->setVisible(!text.isEmpty());
        m_runSearch(text);
    });
    connect(m_clear, &QToolButton::clicked, this, [this] {
        m_stepWhenSearched.reset();
        // The field is emptied before the notifier, so a render set off by the notifier already
        // compares with the empty field.
        m_field->clear();
        m_clear->setVisible(false);
        m_notifier.clear();
        m_field->setFocus();
    });
    connect(m_list, &QListView::clicked, this,
            [this](const QModelIndex &index) { chooseRow(index.row()); });
    connect(&m_notifier, &EpubSearchNotifier::stateChanged, this, &EpubSearchSheet::render);
    // The notifier outlives a single sheet and may already hold a state, for which no signal will
    // come.
    render();
    m_field->setFocus();
}

QString EpubSearchSheet::statusText(const EpubSearchState &state, const AppLocalizations &l10n)
{
    // Tested first, because during a search the result list may still be empty and would read as
    // nothing found.
    if (state.isSearching)
        return l10n.pick(u"Search…", u"搜索…");
    if (state.query.isEmpty())
        return {};
    if (state.results.isEmpty())
        return l10n.pick(u"No results found", u"未找到匹配内容");
    const QString count = QString::number(state.results.size());
    return l10n.isChinese() ? QStringLiteral("共找到 ") + count + QStringLiteral(" 处")
                            : count + QStringLiteral(" result(s) found");
}

bool EpubSearchSheet::showsCurrentSearch() const
{
    // Compares exactly, spaces included, so hits count as current only for the very text in the
    // field.
    return m_notifier.state().query == m_field->text();
}

void EpubSearchSheet::render()
{
    const EpubSearchState &state = m_notifier.state();
    // The state of another text (the sheet opened again under an empty
    // field) shows nothing, and the hits of the previous search are not
    // listed while the new one waits: Enter or a click would go to them.
    const bool current = showsCurrentSearch();
    m_status->setText(current ? statusText(state, m_l10n) : QString());
    m_status->setVisible(!m_status->text().isEmpty());
    static const QList<EpubSearchResult> none;
    const QList<EpubSearchResult> &results = current && !state.isSearching ? state.results : none;
    const QList<EpubSearchResult> &shown = m_model->results();
    // Copies of a QList share their storage, so an equal size and data pointer mean the model
    // already shows this list. Skipping the reset then keeps the current row through updates that
    // bring no new hits.
    if (results.size() != shown.size() || results.constData() != shown.constData())
        m_model->setResults(results);
    if (m_stepWhenSearched && current && !state.isSearching) {
        const bool forward = *m_stepWhenSearched;
        // Cleared before the step is queued, so another render in between cannot queue it twice. A
        // search without hits drops the request.
        m_stepWhenSearched.reset();
        // After the notifier has told every listener of the new hits.
        if (!results.isEmpty())
            QMetaObject::invokeMethod(
                this,
                [this, forward] {
                    // Checked again because the text or the search may have changed before the
                    // queued call runs. With the sheet as context, the call is dropped if the
                    // sheet is gone by then.
                    if (showsCurrentSearch() && !m_notifier.state().isSearching
                        && !m_notifier.state().results.isEmpty())
                        emit stepRequested(forward);
                },
                Qt::QueuedConnection);
    }
}

void EpubSearchSheet::stepOnceSearched(bool forward)
{
    // If the hits on show belong to the typed text, the step goes out at once, and with no hits
    // Enter does nothing.
    if (showsCurrentSearch() && !m_notifier.state().isSearching) {
        if (m_model->rowCount() > 0)
            emit stepRequested(forward);
        return;
    }
    // The hits of what is typed are not in yet: search for it now (not
    // after the pause) and step once they come.
    m_stepWhenSearched = forward;
    // The request is stored before this point, so a search that finishes within these calls is
    // still answered by render. If the notifier already has this text and is only waiting, the
    // search is not started again, just hurried.
    if (!showsCurrentSearch())
        m_runSearch(m_field->text());
    m_notifier.runPendingNow();
}

void EpubSearchSheet::chooseRow(int row)
{
    // render hands over the result list whole and in order, so a row number is also the index of
    // the hit in the notifier's state.
    if (row >= 0 && row < m_model->results().size())
        emit resultChosen(row);
}

bool EpubSearchSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Down from the field walks into the hits; Enter there takes the
        // first (or the current) one.
        if (watched == m_field && key->key() == Qt::Key_Down && m_model->rowCount() > 0) {
            // The focus has to move along with the current row, otherwise further arrow keys would
            // still go to the field.
            m_list->setFocus();
            m_list->setCurrentIndex(m_model->index(0));
            return true;
        }
        // Enter steps to the next hit of what is typed (Shift+Enter to the
        // previous one) and closes the sheet on it, as choosing that row
        // would; typed but not searched yet, it searches at once and goes to
        // the first (or last) hit.
        if (watched == m_field && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && !m_field->text().trimmed().isEmpty()) {
            stepOnceSearched(!(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
        // Return and the keypad's Enter have different key codes, so both are tested. Here the
        // marked row is chosen, whichever hit is active.
        if (watched == m_list && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && m_list->currentIndex().isValid()) {
            chooseRow(m_list->currentIndex().row());
            return true;
        }
    }
    // Whatever is not handled above goes on to the field or the list, such as typing, Enter on a
    // blank field, or Down while there are no hits.
    return QWidget::eventFilter(watched, event);
}
