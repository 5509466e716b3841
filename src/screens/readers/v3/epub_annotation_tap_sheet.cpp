/*
 * Builds the content of the sheet for a tapped highlight: a title, the quoted text if there is
 * any, and a column of action buttons. A click does not act on the highlight; it closes the
 * surrounding bottom sheet with the number of the choice, and whoever opened the sheet carries it
 * out.
 */
#include "screens/readers/v3/epub_annotation_tap_sheet.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "widgets/bottom_sheet.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

EpubAnnotationTapSheet::EpubAnnotationTapSheet(const ReadingAnnotation &annotation,
                                               const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("epubAnnotationTapSheet"));
    const ColorScheme &scheme = ActiveTheme::scheme();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 8, 24, 24);
    layout->setSpacing(12);
    auto *title = new QLabel(l10n.pick(u"Highlight", u"标记"), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    layout->addWidget(title);

    const QString quote = annotation.textQuote.value_or(QString());
    // A missing quote and an empty one are treated alike: no box is added and showsQuote() answers
    // false.
    m_hasQuote = !quote.isEmpty();
    if (m_hasQuote) {
        auto *box = new QLabel(quote, this);
        box->setObjectName(QStringLiteral("annotationQuote"));
        // QLabel would otherwise guess the format, and a quote containing something like markup
        // could be rendered instead of shown as it stands.
        box->setTextFormat(Qt::PlainText);
        box->setWordWrap(true);
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box->setStyleSheet(QStringLiteral("background: %1; border-radius: 12px; padding: 12px;")
                               .arg(scheme.surfaceContainerHigh.isValid()
                                        ? scheme.surfaceContainerHigh.name()
                                        : scheme.surface.name()));
        layout->addWidget(box);
    }

    struct Entry
    {
        Choice choice;
        QString icon;
        QString text;
        const char *name;
        bool filled;
    };
    // Must stay in the order of the Choice enum, since button() derives the array slot from the
    // enum value.
    const Entry entries[3] = {
        {Choice::adjustStyle, QStringLiteral("palette"), l10n.pick(u"Adjust Style", u"调整样式"),
         "annotationAdjustStyle", true},
        {Choice::addNote, QStringLiteral("note_add"), l10n.pick(u"Add Note", u"追加笔记"),
         "annotationAddNote", false},
        {Choice::remove, QStringLiteral("delete"), l10n.pick(u"Delete Mark", u"删除标记"),
         "annotationDelete", false},
    };
    for (int i = 0; i < 3; ++i) {
        const Entry &entry = entries[i];
        auto *button = new QPushButton(entry.text, this);
        button->setObjectName(QString::fromLatin1(entry.name));
        if (!entry.filled)
            button->setProperty("variant", QStringLiteral("outlined"));
        button->setIcon(
            MaterialIcons::icon(entry.icon, entry.filled ? scheme.onPrimary : scheme.primary, 20));
        button->setCursor(Qt::PointingHandCursor);
        const int value = int(entry.choice);
        // The sheet is looked up at the click, not here, because this widget is built before it is
        // put into one. Outside a sheet the click does nothing.
        connect(button, &QPushButton::clicked, this, [this, value] {
            if (BottomSheet *sheet = BottomSheet::of(this))
                sheet->pop(value);
        });
        layout->addWidget(button);
        m_buttons[i] = button;
    }
}

// Choices count from 1 and slots from 0: addNote is 2 and gives slot 1.
QPushButton *EpubAnnotationTapSheet::button(Choice choice) const
{
    return m_buttons[int(choice) - 1];
}
