/*
 * Builds the whole detail of a note once, in the constructor, from top to bottom. Nothing is
 * updated afterwards: texts, language and theme colours are fixed at that point, so a changed note
 * needs a new view. The heading stays in place while the rest scrolls below it. Button clicks are
 * passed on as signals without arguments, and a receiver can read the note from note().
 */
#include "screens/notes/note_detail_view.h"

#include "l10n/app_localizations.h"
#include "library/tag_names.h"
#include "notes/note_presentation.h"
#include "screens/notes/note_widgets.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/text_utils.h"
#include "widgets/flow_layout.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Makes a wrapped label on a tinted, rounded background. Rich text is used because a plain QLabel
// has no line height; lineHeight is a factor, so 1.8 becomes 180%.
QLabel *tintedBox(const QString &text, bool selectable, int pixelSize, qreal lineHeight, int radius,
                  int inset, QWidget *parent)
{
    const ColorScheme &s = ActiveTheme::scheme();
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    // The note's text is escaped: only our line-height markup is rich text.
    QString html = text.toHtmlEscaped();
    // Must follow the escaping, which would otherwise turn the <br> tags into visible text.
    // Without it, HTML would show a line break as a space.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // The note's text is filled in last, so a "%1" or "%2" inside it is not replaced by a later
    // arg().
    label->setText(QStringLiteral("<div style=\"line-height:%1%;\">%2</div>")
                       .arg(qRound(lineHeight * 100))
                       .arg(html));
    if (selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // HexArgb keeps the alpha in the colour name; the default format drops it and would paint a
    // solid primary colour.
    label->setStyleSheet(
        QStringLiteral("QLabel { background: %1; border-radius: %2px; padding: %3px;"
                       " font-size: %4px; color: %5; }")
            .arg(ActiveTheme::withAlpha(s.primary, s.isDark() ? 0.14 : 0.06).name(QColor::HexArgb))
            .arg(radius)
            .arg(inset)
            .arg(pixelSize)
            .arg(s.onSurface.name()));
    return label;
}

QPushButton *textButton(const QString &text, const QString &icon, const QString &name,
                        QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setProperty("variant", QStringLiteral("text"));
    // The icon is drawn in the primary colour of the moment and does not follow a later theme
    // change.
    button->setIcon(MaterialIcons::icon(icon, ActiveTheme::scheme().primary, 18));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

NoteDetailView::NoteDetailView(const Note &note, const AppLocalizations &l10n, bool isBottomSheet,
                               QWidget *parent)
    : QWidget(parent)
    , m_note(note)
    , m_isBottomSheet(isBottomSheet)
{
    setObjectName(QStringLiteral("noteDetailView"));
    const ColorScheme &s = ActiveTheme::scheme();
    auto *outer = new QVBoxLayout(this);
    // A bottom sheet gets no top margin; otherwise all four sides have 24 px.
    outer->setContentsMargins(24, isBottomSheet ? 0 : 24, 24, 24);
    outer->setSpacing(16);

    auto *heading = new QLabel(l10n.pick(u"Note Details", u"笔记详情"), this);
    heading->setObjectName(QStringLiteral("noteDetailHeading"));
    QFont headingFont = heading->font();
    headingFont.setPixelSize(18);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    outer->addWidget(heading);

    auto *scroll = new QScrollArea(this);
    // The body takes the width of the viewport, so long texts wrap; with the horizontal bar off,
    // anything wider would be out of reach.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // Made without a parent, since setWidget below takes ownership. Its layout has to be set
    // before that call.
    auto *body = new QWidget;
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 4, 0);
    layout->setSpacing(16);

    if (!note.title.isEmpty()) {
        auto *title = new QLabel(note.title, body);
        title->setObjectName(QStringLiteral("noteDetailTitle"));
        // Shows markup characters in a title literally instead of letting QLabel guess the format.
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        title->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QFont font = title->font();
        font.setPixelSize(22);
        font.setBold(true);
        title->setFont(font);
        layout->addWidget(title);
    }

    // Even with blocks in the note the list can turn out empty, and then nothing is added here.
    if (!note.blocks().isEmpty())
        buildBlockList(layout);

    auto *commentLine = new QHBoxLayout;
    auto *commentHeading = new QLabel(l10n.pick(u"Note", u"笔记"), body);
    QFont commentHeadingFont = commentHeading->font();
    commentHeadingFont.setPixelSize(16);
    commentHeadingFont.setBold(true);
    commentHeading->setFont(commentHeadingFont);
    commentLine->addWidget(commentHeading, 1);
    // Decides both the button's wording and whether a comment label exists: without a comment,
    // commentLabel() returns null.
    const std::optional<QString> comment = note.comment();
    m_editComment
        = textButton(comment ? l10n.pick(u"Edit", u"编辑") : l10n.pick(u"Add Note", u"添加笔记"),
                     QStringLiteral("edit"), QStringLiteral("noteEditComment"), body);
    commentLine->addWidget(m_editComment);
    layout->addLayout(commentLine);
    if (comment) {
        m_comment = new QLabel(body);
        m_comment->setObjectName(QStringLiteral("noteDetailComment"));
        m_comment->setWordWrap(true);
        m_comment->setTextFormat(Qt::RichText);
        // Escaped first and given its breaks second, for the same reason as in tintedBox.
        QString html = comment->toHtmlEscaped();
        html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        m_comment->setText(QStringLiteral("<div style=\"line-height:160%;\">%1</div>").arg(html));
        layout->addWidget(m_comment);
    }

    // This row is added even when the note has no tags, because it also holds the edit button.
    auto *tags = new QWidget(body);
    auto *flow = new FlowLayout(tags, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    for (const Tag &tag : note.tags) {
        auto *chip = new QLabel(TagNames::tagDisplayName(tag, l10n), tags);
        chip->setObjectName(QStringLiteral("noteDetailTag"));
        chip->setTextFormat(Qt::PlainText);
        chip->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px;"
                                           " padding: 6px 12px; }")
                                .arg(s.surfaceContainerHigh.name(), s.onSurfaceVariant.name()));
        flow->addWidget(chip);
        m_tags.append(chip);
    }
    // Goes into the flow after the chips, so it wraps with them, but not into m_tags, which keeps
    // it out of tagTexts().
    m_editTags = new QPushButton(l10n.pick(u"Edit Tags", u"编辑标签"), tags);
    m_editTags->setObjectName(QStringLiteral("noteEditTags"));
    m_editTags->setProperty("variant", QStringLiteral("outlined"));
    m_editTags->setIcon(MaterialIcons::icon(QStringLiteral("edit"), s.primary, 16));
    m_editTags->setCursor(Qt::PointingHandCursor);
    m_editTags->setStyleSheet(
        QStringLiteral("QPushButton { min-height: 30px; border-radius: 8px; padding: 0 12px; }"));
    flow->addWidget(m_editTags);
    layout->addWidget(tags);

    auto *sourceLine = new QHBoxLayout;
    m_source = new QLabel(NotePresentation::detailSourceText(note, l10n), body);
    m_source->setObjectName(QStringLiteral("noteDetailSource"));
    m_source->setTextFormat(Qt::PlainText);
    m_source->setWordWrap(true);
    m_source->setStyleSheet(QStringLiteral("color: %1;").arg(s.outline.name()));
    sourceLine->addWidget(m_source, 1);
    m_backToBook
        = textButton(l10n.pick(u"Back to Book", u"回到原书"), QStringLiteral("open_in_new"),
                     QStringLiteral("noteBackToBook"), body);
    sourceLine->addWidget(m_backToBook);
    layout->addLayout(sourceLine);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(12);
    m_share = new QPushButton(l10n.pick(u"Share as Poster", u"生成分享海报"), body);
    m_share->setObjectName(QStringLiteral("noteSharePoster"));
    m_share->setIcon(MaterialIcons::icon(QStringLiteral("share"), s.onPrimary, 18));
    m_share->setCursor(Qt::PointingHandCursor);
    // The stretch gives this button all spare width, while the delete button keeps its own.
    actions->addWidget(m_share, 1);
    m_delete = new QPushButton(l10n.pick(u"Delete", u"删除"), body);
    m_delete->setObjectName(QStringLiteral("noteDelete"));
    m_delete->setIcon(MaterialIcons::icon(QStringLiteral("delete"), s.error, 18));
    m_delete->setCursor(Qt::PointingHandCursor);
    m_delete->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1;"
                                           " border: 1px solid %1; }")
                                .arg(s.error.name()));
    actions->addWidget(m_delete);
    layout->addLayout(actions);
    // Takes up the spare height when the note is shorter than the viewport, so the parts above
    // stay together at the top.
    layout->addStretch(1);

    scroll->setWidget(body);
    // Has to come after setWidget, which switches the background filling of its widget on.
    body->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);

    // Signal to signal: the view does none of the actions itself, and the checked flag of
    // clicked() is dropped.
    connect(m_editComment, &QPushButton::clicked, this, &NoteDetailView::editCommentRequested);
    connect(m_editTags, &QPushButton::clicked, this, &NoteDetailView::editTagsRequested);
    connect(m_backToBook, &QPushButton::clicked, this, &NoteDetailView::backToBookRequested);
    connect(m_share, &QPushButton::clicked, this, &NoteDetailView::shareRequested);
    connect(m_delete, &QPushButton::clicked, this, &NoteDetailView::deleteRequested);
}

// Adds one item for each block that has something to show, in the note's order. m_blocks starts
// without a parent and gets one when `layout`, which must already be set on a widget, takes it in.
void NoteDetailView::buildBlockList(QVBoxLayout *layout)
{
    m_blocks = new QWidget;
    m_blocks->setObjectName(QStringLiteral("noteDetailBlocks"));
    auto *list = new QVBoxLayout(m_blocks);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(16);
    for (const NoteBlock &block : m_note.blocks()) {
        // A missing text becomes an empty one, so the checks below need no separate case for it.
        const QString text = block.text.value_or(QString());
        switch (block.kind) {
        case NoteBlockKind::text:
        case NoteBlockKind::ocrText: {
            if (TextUtils::isBlank(text))
                break;
            QLabel *item = tintedBox(text, true, 17, 1.8, 8, 16, m_blocks);
            item->setObjectName(QStringLiteral("detailText"));
            list->addWidget(item);
            break;
        }
        case NoteBlockKind::image: {
            // A picture without bytes is skipped, but bytes that cannot be decoded give a null
            // QImage and still get an item.
            const std::optional<QByteArray> bytes = block.bytes();
            if (!bytes)
                break;
            auto *item = new FitImage(QImage::fromData(*bytes), 10, m_blocks);
            item->setObjectName(QStringLiteral("detailImage"));
            list->addWidget(item);
            break;
        }
        case NoteBlockKind::comment: {
            if (TextUtils::isBlank(text))
                break;
            // Comments differ from the text blocks: smaller type, tighter lines and no selection
            // with the mouse.
            QLabel *item = tintedBox(text, false, 14, 1.6, 10, 14, m_blocks);
            item->setObjectName(QStringLiteral("detailComment"));
            list->addWidget(item);
            break;
        }
        }
    }
    // When each block was skipped, an empty widget would still take a 16 px gap in the body. It is
    // deleted instead and the pointer reset, which blockItems() checks.
    if (list->count() > 0)
        layout->addWidget(m_blocks);
    else {
        delete m_blocks;
        m_blocks = nullptr;
    }
}

QStringList NoteDetailView::tagTexts() const
{
    QStringList texts;
    for (const QLabel *tag : m_tags)
        texts << tag->text();
    return texts;
}

QStringList NoteDetailView::blockItems() const
{
    QStringList items;
    if (!m_blocks)
        return items;
    // The children also include the layout, which is no widget and is dropped by the cast. Items
    // are created and added in the same order, so the child order matches what is on screen.
    for (QObject *child : m_blocks->children()) {
        if (auto *widget = qobject_cast<QWidget *>(child))
            items << widget->objectName();
    }
    return items;
}
