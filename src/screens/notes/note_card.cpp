/*
 * Draws one note as a rounded card and can be refilled with another note at low cost. setNote
 * fills the child widgets, making the optional ones on first need, and collects those in use as a
 * list of parts with gaps. That list is compared with the one of the previous note, and only a
 * difference rebuilds the layout. Labels and pills are kept between notes, while pictures are made
 * anew each time. The constructor builds the bottom line first, since setNote writes to it and
 * relies on it being the last layout item.
 */
#include "screens/notes/note_card.h"

#include "l10n/app_localizations.h"
#include "library/tag_names.h"
#include "notes/note_presentation.h"
#include "screens/notes/note_widgets.h"
#include "theme/ui/active_theme.h"
#include "widgets/flow_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QVBoxLayout>

namespace {

constexpr int kShadow = 4; // room around the card for its shadow
constexpr qreal kRadius = 10;

} // namespace

NoteCard::NoteCard(const Note &note, const QString &query, const AppLocalizations &l10n,
                   QWidget *parent)
    : QFrame(parent)
    , m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("noteCard"));
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint the card when the pointer enters or leaves, which the underMouse() test in
    // paintEvent depends on.
    setAttribute(Qt::WA_Hover);
    // These margins leave 16 px inside the painted card on each side: 20 - 4 left and right, 18 -
    // 2 at the top, 22 - 6 at the bottom. Change them together with the card rectangle in
    // paintEvent.
    m_layout->setContentsMargins(16 + kShadow, 16 + kShadow - 2, 16 + kShadow, 16 + kShadow + 2);
    m_layout->setSpacing(0);

    auto *bottom = new QHBoxLayout;
    bottom->setSpacing(12);
    m_source = new QLabel(this);
    m_source->setObjectName(QStringLiteral("noteCardSource"));
    m_source->setTextFormat(Qt::PlainText);
    m_date = new QLabel(this);
    m_date->setObjectName(QStringLiteral("noteCardDate"));
    for (QLabel *label : {m_source, m_date}) {
        QFont font = label->font();
        font.setPixelSize(12);
        label->setFont(font);
        label->setProperty("role", QStringLiteral("secondary"));
    }
    m_source->setMinimumWidth(40);
    // Ignoring the size hint keeps a long source text from widening the card; the label takes what
    // the date leaves.
    m_source->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bottom->addWidget(m_source, 1);
    bottom->addWidget(m_date);
    // Always the last item: the parts a note has go above it.
    m_layout->addLayout(bottom);

    // The first call always builds the layout: m_parts is still empty, while the new list holds at
    // least the bottom line.
    setNote(note, query, l10n);
}

// Returns the label at `index`, or makes and appends one when the list is too short. Indices must
// be asked for in order from 0, since a new label always goes to the end.
HighlightLabel *NoteCard::previewText(qsizetype index)
{
    if (index < m_previews.size())
        return m_previews.at(index);
    auto *text = new HighlightLabel(this);
    text->setObjectName(QStringLiteral("noteCardPreview"));
    text->setMaxLines(3);
    text->setLineHeight(1.5);
    m_previews.append(text);
    return text;
}

void NoteCard::setNote(const Note &note, const QString &query, const AppLocalizations &l10n)
{
    m_note = note;
    m_noteId = note.id;
    const ColorScheme &s = ActiveTheme::data().scheme;

    // The parts shown, top down, each with the gap above it; null stands for
    // the bottom line.
    QList<Part> parts;
    // The first part gets no gap, whatever is asked for: a preview asks for 8 below a title, but
    // sits at 0 in a note without one.
    auto add = [&parts](int gap, QWidget *widget) {
        parts.append({parts.isEmpty() ? 0 : gap, widget});
    };

    if (!note.title.isEmpty()) {
        if (!m_title) {
            m_title = new WrapLabel(this);
            m_title->setObjectName(QStringLiteral("noteCardTitle"));
            m_title->setTextFormat(Qt::PlainText);
            QFont font = m_title->font();
            font.setPixelSize(16);
            font.setBold(true);
            m_title->setFont(font);
        }
        m_title->setText(note.title);
        add(0, m_title);
    }

    // Pictures are rare and cheap to make: the old ones go.
    for (CoverImage *picture : std::as_const(m_images)) {
        // Hidden at once, as deleteLater frees it only later. The old picture is thus still alive
        // when a new one is allocated, so the two addresses differ and a note with pictures never
        // compares equal to m_parts.
        picture->hide();
        picture->deleteLater();
    }
    m_images.clear();
    qsizetype texts = 0;
    const QList<NotePresentation::PreviewItem> items = NotePresentation::previewItems(note);
    for (qsizetype i = 0; i < items.size(); ++i) {
        const int gap = i > 0 ? 12 : 8;
        const NotePresentation::PreviewItem &item = items.at(i);
        if (item.kind == NotePresentation::PreviewItem::Kind::image) {
            auto *picture = new CoverImage(QImage::fromData(item.imageBytes), 150, 8, this);
            picture->setObjectName(QStringLiteral("noteCardImage"));
            m_images.append(picture);
            add(gap, picture);
            continue;
        }
        // Counts texts only, not pictures, so labels are re-used without holes: for text, picture,
        // text the labels 0 and 1 are taken.
        HighlightLabel *text = previewText(texts++);
        const bool recognised = item.kind == NotePresentation::PreviewItem::Kind::ocrText;
        QFont font = text->font();
        font.setPixelSize(recognised ? 15 : 16);
        text->setFont(font);
        if (recognised)
            text->setTextColor(s.isDark() ? QColor(0xB0, 0xBE, 0xC5) : QColor(0x37, 0x47, 0x4F));
        else
            text->setTextColor(s.onSurface);
        text->setLeadingBar(s.primary, 4, 12);
        text->setText(item.text, query);
        add(gap, text);
    }
    m_shownPreviews = texts;

    if (const std::optional<QString> comment = note.comment()) {
        if (!m_comment) {
            m_comment = new WrapLabel(this);
            m_comment->setObjectName(QStringLiteral("noteCardComment"));
            m_comment->setTextFormat(Qt::RichText);
            QFont font = m_comment->font();
            font.setPixelSize(14);
            m_comment->setFont(font);
        }
        // The colour goes with the text rather than a style sheet of the
        // label's own, which Qt would parse and apply for every card.
        const QString line = l10n.pick(u"Annotation: ", u"批注: ") + *comment;
        // Both values go into one arg() call, so a "%1" typed in the comment is not taken for a
        // placeholder.
        m_comment->setText(
            QStringLiteral("<span style=\"color:%1;\">%2</span>")
                .arg(s.isDark() ? QStringLiteral("#90A4AE") : QStringLiteral("#607D8B"),
                     NotePresentation::highlightHtml(line, query)));
        add(8, m_comment);
    }

    if (!note.tags.isEmpty() && !m_pills) {
        m_pills = new QWidget(this);
        m_pillFlow = new FlowLayout(m_pills, 6, 6);
        m_pillFlow->setContentsMargins(0, 0, 0, 0);
    }
    // Runs for a note without tags too, once the row exists: the pills are then removed and the
    // row is hidden further down.
    if (m_pills) {
        // Pills for the note's tags, none left from the note shown before.
        bool changed = false;
        for (qsizetype i = 0; i < note.tags.size(); ++i) {
            const Tag &tag = note.tags.at(i);
            if (i == m_tags.size()) {
                auto *pill = new TagPill(m_pills);
                pill->setObjectName(QStringLiteral("noteCardTag"));
                m_pillFlow->addWidget(pill);
                m_tags.append(pill);
                changed = true;
            }
            // The colour code is read as ARGB, but its alpha is replaced by 0.3 on the next line.
            QColor fill = QColor::fromRgba(QRgb(quint32(tag.colorCode)));
            fill.setAlphaF(0.3f);
            // The display name, as the chips and the detail show it.
            m_tags.at(i)->setPill(TagNames::tagDisplayName(tag, l10n), fill, s.onSurface);
        }
        while (m_tags.size() > note.tags.size()) {
            // Pills are only ever appended, so the last flow item belongs to the last entry of
            // m_tags. Deleting the item does not delete the pill.
            delete m_pillFlow->takeAt(m_pillFlow->count() - 1);
            TagPill *pill = m_tags.takeLast();
            pill->hide();
            pill->deleteLater();
            changed = true;
        }
        if (changed)
            m_pillFlow->invalidate();
    }
    if (!note.tags.isEmpty())
        add(10, m_pills);

    m_source->setText(NotePresentation::cardSourceText(note));
    m_date->setText(NotePresentation::cardDateText(note.createdAt));
    add(12, nullptr);

    // The card is laid out again only when its parts or gaps changed: a
    // note in the place of one like it keeps the layout as it is.
    if (parts == m_parts)
        return;
    // Takes out everything above the bottom line. Only the layout items are deleted; the widgets
    // stay children of the card and are inserted again or hidden below.
    while (m_layout->count() > 1)
        delete m_layout->takeAt(0);
    QSet<QWidget *> shown;
    int at = 0;
    for (const Part &part : std::as_const(parts)) {
        // A gap is a layout item of its own, so `at` moves for it too: title, text and bottom line
        // give title at 0, 8 px at 1, text at 2, 12 px at 3, with the bottom line pushed to 4.
        if (part.gap > 0)
            m_layout->insertSpacing(at++, part.gap);
        if (!part.widget)
            continue;
        m_layout->insertWidget(at++, part.widget);
        shown.insert(part.widget);
        if (part.widget->isHidden())
            part.widget->show();
    }
    // Widgets left out of the layout would stay visible at their old place, so the unused ones are
    // hidden. Entries can be null when no note has needed them so far.
    QList<QWidget *> optional = {m_title, m_comment, m_pills};
    for (HighlightLabel *text : std::as_const(m_previews))
        optional.append(text);
    for (QWidget *widget : std::as_const(optional)) {
        if (widget && !shown.contains(widget) && !widget->isHidden())
            widget->hide();
    }
    m_parts = std::move(parts);
}

QList<HighlightLabel *> NoteCard::previewTexts() const
{
    // Labels past this count belong to earlier, longer notes and are hidden.
    return m_previews.first(m_shownPreviews);
}

QStringList NoteCard::tagTexts() const
{
    QStringList texts;
    for (const QLabel *tag : m_tags)
        texts << tag->text();
    return texts;
}

QString NoteCard::sourceText() const
{
    return m_source->text();
}

QString NoteCard::dateText() const
{
    return m_date->text();
}

void NoteCard::paintEvent(QPaintEvent *)
{
    const AppThemeData &theme = ActiveTheme::data();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow - 2, -kShadow, -kShadow - 2);
    // A soft shadow: a few widening rings below the card.
    for (int i = 3; i >= 1; --i) {
        // The widest ring reaches 3 px to the sides, 1 px up and 5 px down from the card, which
        // stays inside the widget by 1 px. The fills overlap, so the shadow is darkest next to the
        // card.
        QPainterPath ring;
        ring.addRoundedRect(card.adjusted(-i, -i + 2, i, i + 2), kRadius + i, kRadius + i);
        painter.fillPath(ring, ActiveTheme::withAlpha(Qt::black, theme.isDark() ? 0.10 : 0.035));
    }
    QPainterPath path;
    path.addRoundedRect(card, kRadius, kRadius);
    QColor fill = theme.cardColor;
    if (underMouse())
        fill = ActiveTheme::blend(fill, theme.scheme.onSurface, 0.03);
    painter.fillPath(path, fill);
}

void NoteCard::mouseReleaseEvent(QMouseEvent *event)
{
    // A press that is dragged off the card and released outside does not count as a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked(m_noteId);
    QFrame::mouseReleaseEvent(event);
}
