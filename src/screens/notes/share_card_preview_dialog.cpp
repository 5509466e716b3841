/*
 * Builds a modal dialog that shows a note as a poster and lets the user choose its style and
 * language before sharing. The current choice lives in one options value: a chip click replaces it
 * through setOptions, and refresh then restyles the chips and builds a new poster from it. Callers
 * normally go through the static ask, which opens the dialog, waits and returns the options, or
 * nothing if it was dismissed. The chips are found by the numeric value of their enum, so the
 * order in which they are created matters.
 */
#include "screens/notes/share_card_preview_dialog.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "widgets/dialog_result.h"
#include "widgets/flow_layout.h"
#include "widgets/poster_generator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// The order must follow the numeric values of the enum, starting at 0: refresh and styleChip use
// int(style) as the index into the chips made from this list.
constexpr ShareCardStyle kStyles[]
    = {ShareCardStyle::classic, ShareCardStyle::focus, ShareCardStyle::magazine};
// The same rule holds here for int(language) and the language chips.
constexpr ShareCardLanguage kLanguages[]
    = {ShareCardLanguage::system, ShareCardLanguage::zh, ShareCardLanguage::en};

// Chips are checkable but not in an exclusive group; refresh sees to it that just one per row is
// checked.
QPushButton *choiceChip(const QString &text, QWidget *parent)
{
    auto *chip = new QPushButton(text, parent);
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    return chip;
}

QLabel *sectionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setProperty("role", QStringLiteral("secondary"));
    QFont font = label->font();
    font.setPixelSize(13);
    font.setBold(true);
    label->setFont(font);
    return label;
}

} // namespace

// The localizations are kept by reference and read again for each new poster, so they must outlive
// the dialog. The note is copied.
ShareCardPreviewDialog::ShareCardPreviewDialog(QWidget *parent, const AppLocalizations &l10n,
                                               const Note &note, QString webAddress)
    : QDialog(parent ? parent->window() : nullptr)
    , m_l10n(l10n)
    , m_note(note)
    , m_webAddress(std::move(webAddress))
    , m_poster(new NotePosterView)
    , m_cancel(new QPushButton(l10n.pick(u"Cancel", u"取消"), this))
    , m_share(new QPushButton(l10n.pick(u"Share", u"分享"), this))
{
    setObjectName(QStringLiteral("shareCardPreviewDialog"));
    setWindowTitle(l10n.pick(u"Share Card Preview", u"分享卡片预览"));
    // At most 560 by 840, 16 from the window's edges.
    QSize room(560, 840);
    // Each side is limited on its own: a window of 800 by 600 leaves 768 by 568, which gives a
    // dialog of 560 by 568.
    if (QWidget *window = parent ? parent->window() : nullptr)
        room = room.boundedTo(window->size() - QSize(32, 32));
    // A lower bound that wins over the window: one of 300 by 300 would leave 268 by 268, but the
    // dialog still opens at 360 by 360.
    room = room.expandedTo(QSize(360, 360));
    resize(room);
    setMaximumSize(560, 840);

    const ColorScheme &s = ActiveTheme::scheme();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(10);
    auto *title = new QLabel(l10n.pick(u"Share Card Preview", u"分享卡片预览"), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    layout->addWidget(sectionLabel(l10n.pick(u"Style", u"设计风格"), this));
    auto *styles = new QWidget(this);
    auto *styleFlow = new FlowLayout(styles, 8, 8);
    styleFlow->setContentsMargins(0, 0, 0, 0);
    for (const ShareCardStyle style : kStyles) {
        QPushButton *chip = choiceChip(ShareCard::styleLabel(l10n, style), styles);
        chip->setObjectName(QStringLiteral("shareStyle_") + ShareCard::styleName(style));
        // Starts from the current options, so the language already chosen is kept.
        connect(chip, &QPushButton::clicked, this,
                [this, style] { setOptions(m_options.copyWith(style)); });
        styleFlow->addWidget(chip);
        m_styleChips.append(chip);
    }
    layout->addWidget(styles);

    layout->addWidget(sectionLabel(l10n.pick(u"Language", u"分享文案"), this));
    auto *languages = new QWidget(this);
    auto *languageFlow = new FlowLayout(languages, 8, 8);
    languageFlow->setContentsMargins(0, 0, 0, 0);
    for (const ShareCardLanguage language : kLanguages) {
        QPushButton *chip = choiceChip(ShareCard::languageLabel(l10n, language), languages);
        chip->setObjectName(QStringLiteral("shareLanguage_") + ShareCard::languageName(language));
        // The first argument is the style; nullopt there leaves it as it is.
        connect(chip, &QPushButton::clicked, this,
                [this, language] { setOptions(m_options.copyWith(std::nullopt, language)); });
        languageFlow->addWidget(chip);
        m_languageChips.append(chip);
    }
    layout->addWidget(languages);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("sharePreviewScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *holder = new QWidget;
    auto *holderLayout = new QHBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    // The alignment keeps the poster at its own size, centred at the top, instead of stretching it
    // to fill the holder.
    holderLayout->addWidget(m_poster, 0, Qt::AlignHCenter | Qt::AlignTop);
    scroll->setWidget(holder);
    // Has to come after setWidget, which turns the automatic background of the widget on. With
    // both backgrounds off the dialog shows through around the poster.
    holder->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // The stretch gives the preview all the height the chips and buttons leave over.
    layout->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel->setObjectName(QStringLiteral("shareCancel"));
    m_cancel->setProperty("variant", QStringLiteral("text"));
    m_share->setObjectName(QStringLiteral("shareConfirm"));
    m_share->setIcon(MaterialIcons::icon(QStringLiteral("share"), s.onPrimary, 18));
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_share);
    layout->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_share, &QPushButton::clicked, this, &QDialog::accept);

    // Comes last because it needs the chips and the poster view. It marks the default choice and
    // draws the first poster.
    refresh();
}

QCoro::Task<std::optional<ShareCardOptions>>
ShareCardPreviewDialog::ask(QWidget *parent, const AppLocalizations &l10n, Note note,
                            QString webAddress)
{
    auto *dialog = new ShareCardPreviewDialog(parent, l10n, note, std::move(webAddress));
    // Shared by the handler and this coroutine, so the target of the copy exists as long as either
    // may use it. The options are copied on accept, while the dialog is certain to exist, and not
    // read from it after the wait.
    auto chosen = std::make_shared<ShareCardOptions>();
    connect(dialog, &QDialog::accepted, dialog, [dialog, chosen] { *chosen = dialog->options(); });
    // Cancel, Escape and a click outside the dialog give no choice.
    const int result = co_await awaitDismissibleDialogResult(dialog);
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return *chosen;
}

// Refreshes even when nothing changed. Clicking the chip that is already chosen makes Qt uncheck
// it, and the refresh checks it again.
void ShareCardPreviewDialog::setOptions(const ShareCardOptions &options)
{
    m_options = options;
    refresh();
}

// Gives null when no chip has that index.
QPushButton *ShareCardPreviewDialog::styleChip(ShareCardStyle style) const
{
    return m_styleChips.value(int(style));
}

QPushButton *ShareCardPreviewDialog::languageChip(ShareCardLanguage language) const
{
    return m_languageChips.value(int(language));
}

// Brings everything visible in line with m_options. The colours are read from the active theme on
// each call and written into the style sheets, so a chip keeps its colours until the next refresh.
void ShareCardPreviewDialog::refresh()
{
    const ColorScheme &s = ActiveTheme::scheme();
    auto style = [&s](QPushButton *chip, bool selected) {
        chip->setChecked(selected);
        chip->setStyleSheet(
            selected ? QStringLiteral(
                           "QPushButton { min-height: 32px; border-radius: 8px; padding: 0 14px;"
                           " background: %1; color: %2; border: none; }")
                           .arg(s.secondaryContainer.name(), s.onSecondaryContainer.name())
                     : QStringLiteral(
                           "QPushButton { min-height: 32px; border-radius: 8px; padding: 0 14px;"
                           " background: transparent; color: %1; border: 1px solid %2;"
                           " font-weight: 400; }")
                           .arg(s.onSurfaceVariant.name(), s.outlineVariant.name()));
    };
    for (int i = 0; i < m_styleChips.size(); ++i)
        style(m_styleChips.at(i), int(m_options.style) == i);
    for (int i = 0; i < m_languageChips.size(); ++i)
        style(m_languageChips.at(i), int(m_options.language) == i);
    // A poster is built anew for each change instead of being altered in place.
    m_poster->setPoster(std::make_shared<NotePoster>(m_note, m_options, m_l10n, m_webAddress));
}
