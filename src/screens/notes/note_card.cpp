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
#include <QVBoxLayout>

namespace {

constexpr int kShadow = 4; // room around the card for its shadow
constexpr qreal kRadius = 10;

} // namespace

NoteCard::NoteCard(const Note &note, const QString &query, const AppLocalizations &l10n,
                   QWidget *parent)
    : QFrame(parent)
    , m_noteId(note.id)
{
    setObjectName(QStringLiteral("noteCard"));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    const AppThemeData &theme = ActiveTheme::data();
    const ColorScheme &s = theme.scheme;

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16 + kShadow, 16 + kShadow - 2, 16 + kShadow, 16 + kShadow + 2);
    layout->setSpacing(0);

    auto addGap = [layout](int gap) {
        if (layout->count() > 0)
            layout->addSpacing(gap);
    };

    if (!note.title.isEmpty()) {
        auto *title = new QLabel(note.title, this);
        title->setObjectName(QStringLiteral("noteCardTitle"));
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        QFont font = title->font();
        font.setPixelSize(16);
        font.setBold(true);
        title->setFont(font);
        layout->addWidget(title);
    }

    const QList<NotePresentation::PreviewItem> items = NotePresentation::previewItems(note);
    if (!items.isEmpty()) {
        addGap(8);
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (i > 0)
                layout->addSpacing(12);
            const NotePresentation::PreviewItem &item = items.at(i);
            if (item.kind == NotePresentation::PreviewItem::Kind::image) {
                auto *picture = new CoverImage(QImage::fromData(item.imageBytes), 150, 8, this);
                picture->setObjectName(QStringLiteral("noteCardImage"));
                layout->addWidget(picture);
                continue;
            }
            auto *text = new HighlightLabel(this);
            text->setObjectName(QStringLiteral("noteCardPreview"));
            const bool recognised = item.kind == NotePresentation::PreviewItem::Kind::ocrText;
            QFont font = text->font();
            font.setPixelSize(recognised ? 15 : 16);
            text->setFont(font);
            text->setMaxLines(3);
            text->setLineHeight(1.5);
            if (recognised)
                text->setTextColor(s.isDark() ? QColor(0xB0, 0xBE, 0xC5)
                                              : QColor(0x37, 0x47, 0x4F));
            else
                text->setTextColor(s.onSurface);
            text->setLeadingBar(s.primary, 4, 12);
            text->setText(item.text, query);
            layout->addWidget(text);
        }
    }

    if (const std::optional<QString> comment = note.comment()) {
        addGap(8);
        m_comment = new QLabel(this);
        m_comment->setObjectName(QStringLiteral("noteCardComment"));
        m_comment->setTextFormat(Qt::RichText);
        m_comment->setWordWrap(true);
        QFont font = m_comment->font();
        font.setPixelSize(14);
        m_comment->setFont(font);
        m_comment->setStyleSheet(
            QStringLiteral("color: %1;")
                .arg(s.isDark() ? QStringLiteral("#90A4AE") : QStringLiteral("#607D8B")));
        const QString line = l10n.pick(u"Annotation: ", u"批注: ") + *comment;
        m_comment->setText(NotePresentation::highlightHtml(line, query));
        layout->addWidget(m_comment);
    }

    if (!note.tags.isEmpty()) {
        addGap(10);
        auto *pills = new QWidget(this);
        auto *flow = new FlowLayout(pills, 6, 6);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const Tag &tag : note.tags) {
            // The display name, as the chips and the detail show it.
            auto *pill = new QLabel(TagNames::tagDisplayName(tag, l10n), pills);
            pill->setObjectName(QStringLiteral("noteCardTag"));
            pill->setTextFormat(Qt::PlainText);
            QColor fill = QColor::fromRgba(QRgb(quint32(tag.colorCode)));
            fill.setAlphaF(0.3f);
            pill->setStyleSheet(
                QStringLiteral("QLabel { background: %1; color: %2; border-radius: 4px;"
                               " padding: 2px 8px; font-size: 12px; }")
                    .arg(fill.name(QColor::HexArgb), s.onSurface.name()));
            flow->addWidget(pill);
            m_tags.append(pill);
        }
        layout->addWidget(pills);
    }

    addGap(12);
    auto *bottom = new QHBoxLayout;
    bottom->setSpacing(12);
    m_source = new QLabel(NotePresentation::cardSourceText(note), this);
    m_source->setObjectName(QStringLiteral("noteCardSource"));
    m_source->setTextFormat(Qt::PlainText);
    m_date = new QLabel(NotePresentation::cardDateText(note.createdAt), this);
    m_date->setObjectName(QStringLiteral("noteCardDate"));
    for (QLabel *label : {m_source, m_date}) {
        QFont font = label->font();
        font.setPixelSize(12);
        label->setFont(font);
        label->setProperty("role", QStringLiteral("secondary"));
    }
    m_source->setMinimumWidth(40);
    m_source->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bottom->addWidget(m_source, 1);
    bottom->addWidget(m_date);
    layout->addLayout(bottom);
}

QList<HighlightLabel *> NoteCard::previewTexts() const
{
    return findChildren<HighlightLabel *>(QStringLiteral("noteCardPreview"));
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
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked(m_noteId);
    QFrame::mouseReleaseEvent(event);
}
