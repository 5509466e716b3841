/*
 * Builds a small floating bar of four buttons and places it beside a selection. Each click is
 * passed on as one triggered signal carrying the button's Item; the bar itself neither acts on the
 * text nor hides. It stays hidden until showFor sizes, positions and raises it within its parent.
 */
#include "screens/readers/v3/epub_selection_toolbar.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPushButton>

#include <algorithm>

EpubSelectionToolbar::EpubSelectionToolbar(const AppLocalizations &l10n, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("epubSelectionToolbar"));
    const ColorScheme &scheme = ActiveTheme::scheme();
    // The selectors depend on the object name set above. Colours are read once, here. The hover
    // colour needs HexArgb, since a plain name() would lose its alpha.
    setStyleSheet(
        QStringLiteral("#epubSelectionToolbar { background: %1; border-radius: 12px;"
                       " border: 1px solid %2; }"
                       "#epubSelectionToolbar QPushButton { background: transparent;"
                       " color: %3; border-radius: 8px; min-height: 36px; padding: 0 10px;"
                       " font-weight: 500; }"
                       "#epubSelectionToolbar QPushButton:hover { background: %4; }")
            .arg(scheme.surfaceContainerHigh.isValid() ? scheme.surfaceContainerHigh.name()
                                                       : scheme.surface.name(),
                 scheme.outlineVariant.name(), scheme.onSurface.name(),
                 ActiveTheme::withAlpha(scheme.onSurface, 0.08).name(QColor::HexArgb)));
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 60));
    setGraphicsEffect(shadow);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);
    // Labels, names and m_buttons share one index that is cast to Item, so the enum's values must
    // run from 0 in this order: highlight, note, ask, copy.
    const QString labels[4] = {
        l10n.pick(u"\u270F\uFE0F Highlight", u"\u270F\uFE0F 标记"),
        l10n.pick(u"📝 Note", u"📝 笔记"),
        l10n.pick(u"🤖 Ask Pemmo", u"🤖 问Pemmo"),
        l10n.pick(u"📋 Copy", u"📋 复制"),
    };
    const char *names[4] = {"selectionHighlightButton", "selectionNoteButton", "selectionAskButton",
                            "selectionCopyButton"};
    for (int i = 0; i < 4; ++i) {
        auto *button = new QPushButton(labels[i], this);
        button->setObjectName(QString::fromLatin1(names[i]));
        button->setCursor(Qt::PointingHandCursor);
        // A click leaves the keyboard focus where it was.
        button->setFocusPolicy(Qt::NoFocus);
        const Item item = Item(i);
        connect(button, &QPushButton::clicked, this, [this, item] { emit triggered(item); });
        layout->addWidget(button);
        m_buttons[i] = button;
    }
    // Without an explicit hide, a child made before its parent is shown would appear along with
    // it.
    hide();
}

QPushButton *EpubSelectionToolbar::button(Item item) const
{
    return m_buttons[int(item)];
}

// Takes the selection in the parent's coordinates. A bar 40 high over a selection with top 100
// goes to y 50; with top 30 it would land at -20, so it goes 10 below the bottom edge instead.
void EpubSelectionToolbar::showFor(const QRect &selection)
{
    // Must come first, since the position is computed from the final width and height.
    adjustSize();
    const QWidget *area = parentWidget();
    const int gap = 10;
    int x = selection.center().x() - width() / 2;
    int y = selection.top() - height() - gap;
    if (y < 4)
        y = selection.bottom() + gap;
    if (area) {
        // The inner max keeps the upper bound from falling below the lower, which std::clamp does
        // not allow: a bar 400 wide in an area of 300 gives -108, raised to 8.
        x = std::clamp(x, 8, std::max(8, area->width() - width() - 8));
        y = std::clamp(y, 4, std::max(4, area->height() - height() - 4));
    }
    move(x, y);
    show();
    raise();
}
