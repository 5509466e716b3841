/*
 * Builds the reading settings sheet and keeps its controls in step with the settings object. A
 * control does not update the others directly: it calls the settings, these emit changed, and
 * refresh() reads every value back into the chips, the font size label and the slider. The same
 * path shows changes made elsewhere, such as by a keyboard shortcut. The slider is the exception
 * while it is dragged, when it writes its own label and refresh() leaves it alone.
 */
#include "screens/readers/v3/epub_reading_settings_sheet.h"

#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_reading_settings.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

namespace {

// The order matters: the label lists in the constructor and the chip lists are matched to these by
// index. A new value needs a label at the same position.
const QStringList kModes = {QStringLiteral("paginated"), QStringLiteral("scrolled")};
const QStringList kAnimations
    = {QStringLiteral("off"), QStringLiteral("standard"), QStringLiteral("physical")};

QLabel *sectionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
    return label;
}

QString twoDecimals(double value)
{
    return QString::number(value, 'f', 2);
}

} // namespace

EpubReadingSettingsSheet::EpubReadingSettingsSheet(EpubReadingSettings &settings,
                                                   const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_animationRow(new QWidget(this))
    , m_fontMinus(new QPushButton(this))
    , m_fontPlus(new QPushButton(this))
    , m_fontSize(new QLabel(this))
    , m_slider(new QSlider(Qt::Horizontal, this))
    , m_lineHeight(new QLabel(this))
{
    setObjectName(QStringLiteral("readingSettingsSheet"));
    const ColorScheme &scheme = ActiveTheme::scheme();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 8, 24, 28);
    layout->setSpacing(10);

    auto *title = new QLabel(l10n.pick(u"Reading Settings", u"阅读设置"), this);
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    layout->addWidget(title);
    layout->addSpacing(6);

    layout->addWidget(sectionLabel(l10n.pick(u"Reading Mode:", u"阅读模式："), this));
    auto *modeRow = new QHBoxLayout;
    modeRow->setSpacing(8);
    const QStringList modeTexts
        = {l10n.pick(u"Paginated", u"左右翻页"), l10n.pick(u"Scrolled", u"连续滚动")};
    for (int i = 0; i < kModes.size(); ++i) {
        QPushButton *chip = makeChip(modeTexts.at(i), "readerModeChip");
        // refresh() compares this property with the current mode, so it must hold the stored value
        // and not the translated label.
        chip->setProperty("value", kModes.at(i));
        const QString mode = kModes.at(i);
        // A click has already toggled the checkable chip. Clicking the current mode would leave it
        // unchecked, because switchReaderMode then returns without a signal, so refresh() puts the
        // check back first.
        connect(chip, &QPushButton::clicked, this, [this, mode] {
            refresh();
            m_settings.switchReaderMode(mode);
        });
        m_modeChips.append(chip);
        modeRow->addWidget(chip);
    }
    modeRow->addStretch();
    layout->addLayout(modeRow);

    auto *animationLayout = new QVBoxLayout(m_animationRow);
    animationLayout->setContentsMargins(0, 6, 0, 0);
    animationLayout->setSpacing(10);
    animationLayout->addWidget(
        sectionLabel(l10n.pick(u"Page Turn Animation:", u"翻页动画："), m_animationRow));
    auto *animationChips = new QHBoxLayout;
    animationChips->setSpacing(8);
    const QStringList animationTexts = {l10n.pick(u"Off", u"关闭"), l10n.pick(u"Standard", u"标准"),
                                        l10n.pick(u"Physical", u"拟真")};
    for (int i = 0; i < kAnimations.size(); ++i) {
        QPushButton *chip = makeChip(animationTexts.at(i), "pageTurnChip");
        // makeChip parents the chip to the sheet; inside the row it is hidden together with the
        // row in scrolled mode.
        chip->setParent(m_animationRow);
        chip->setProperty("value", kAnimations.at(i));
        const QString animation = kAnimations.at(i);
        // No refresh is needed first: this setter emits changed even for the current choice, and
        // that checks the chip again.
        connect(chip, &QPushButton::clicked, this,
                [this, animation] { m_settings.setPageTurnAnimation(animation); });
        m_animationChips.append(chip);
        animationChips->addWidget(chip);
    }
    animationChips->addStretch();
    animationLayout->addLayout(animationChips);
    layout->addWidget(m_animationRow);
    layout->addSpacing(6);

    auto *fontRow = new QHBoxLayout;
    fontRow->setSpacing(12);
    fontRow->addWidget(sectionLabel(l10n.pick(u"Font Size:", u"字号："), this));
    fontRow->addStretch();
    for (QPushButton *button : {m_fontMinus, m_fontPlus}) {
        const bool minus = button == m_fontMinus;
        button->setObjectName(minus ? QStringLiteral("fontSizeMinus")
                                    : QStringLiteral("fontSizePlus"));
        button->setProperty("variant", QStringLiteral("tonal"));
        button->setIcon(
            MaterialIcons::icon(minus ? QStringLiteral("remove") : QStringLiteral("add"),
                                scheme.onSecondaryContainer, 20));
        button->setFixedSize(44, 40);
        button->setStyleSheet(QStringLiteral("padding: 0;"));
        button->setToolTip(minus ? l10n.pick(u"Smaller (Ctrl+−)", u"减小 (Ctrl+−)")
                                 : l10n.pick(u"Larger (Ctrl++)", u"增大 (Ctrl++)"));
        // Holding the button sends repeated clicks, and each one is a full font size step that is
        // laid out and stored.
        button->setAutoRepeat(true);
    }
    m_fontSize->setObjectName(QStringLiteral("fontSizeValue"));
    m_fontSize->setAlignment(Qt::AlignCenter);
    m_fontSize->setMinimumWidth(40);
    m_fontSize->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    fontRow->addWidget(m_fontMinus);
    fontRow->addWidget(m_fontSize);
    fontRow->addWidget(m_fontPlus);
    layout->addLayout(fontRow);
    connect(m_fontMinus, &QPushButton::clicked, this, [this] { m_settings.stepFontSize(-1); });
    connect(m_fontPlus, &QPushButton::clicked, this, [this] { m_settings.stepFontSize(1); });

    auto *lineRow = new QHBoxLayout;
    lineRow->setSpacing(12);
    lineRow->addWidget(sectionLabel(l10n.pick(u"Line Height:", u"行距："), this));
    m_slider->setObjectName(QStringLiteral("lineHeightSlider"));
    // The slider works in whole steps because it holds integers: 0 stands for 1.2, 3 for 1.5 and
    // 12 for 2.4.
    m_slider->setRange(0, EpubReadingSettings::kLineHeightSteps);
    m_slider->setPageStep(1);
    m_slider->setTickPosition(QSlider::NoTicks);
    m_slider->setAccessibleName(l10n.pick(u"Line Height", u"行距"));
    lineRow->addWidget(m_slider, 1);
    m_lineHeight->setObjectName(QStringLiteral("lineHeightValue"));
    m_lineHeight->setFixedWidth(44);
    m_lineHeight->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_lineHeight->setStyleSheet(QStringLiteral("font-size: 15px;"));
    lineRow->addWidget(m_lineHeight);
    layout->addLayout(lineRow);

    // While the thumb moves the book shows each value as it passes; it is
    // stored and laid out again when the thumb is let go (or at once for a
    // key press).
    connect(m_slider, &QSlider::sliderPressed, this, [this] { m_dragging = true; });
    // The label is written here because refresh() skips it during a drag. Dragging from step 3 to
    // 5 previews 1.60 and 1.70 as they pass; a change with the slider not held down goes straight
    // to setLineHeight.
    connect(m_slider, &QSlider::valueChanged, this, [this](int step) {
        const double value = EpubReadingSettings::lineHeightForStep(step);
        m_lineHeight->setText(twoDecimals(value));
        m_slider->setToolTip(twoDecimals(value));
        if (m_dragging || m_slider->isSliderDown())
            m_settings.previewLineHeight(value);
        else
            m_settings.setLineHeight(value);
    });
    // The value does not change on release, so valueChanged does not fire and the last value has
    // to be stored here. The flag is cleared first, because setLineHeight emits changed and
    // refresh() would otherwise still skip the slider.
    connect(m_slider, &QSlider::sliderReleased, this, [this] {
        m_dragging = false;
        m_settings.setLineHeight(EpubReadingSettings::lineHeightForStep(m_slider->value()));
    });

    connect(&m_settings, &EpubReadingSettings::changed, this, &EpubReadingSettingsSheet::refresh);
    // Nothing has emitted changed yet, so the first call fills in the current values. It comes
    // before the polishing below because it sets the chips' text and style, which decide their
    // size.
    refresh();
    // The sheet takes its height from the hint before it is shown; the
    // style sheet's chip and button sizes must be in it.
    for (QWidget *child : findChildren<QWidget *>())
        child->ensurePolished();
    // The hints the layout cached before polishing are too small.
    layout->invalidate();
}

// The chip starts unchecked and without its final style; refresh() gives it both through
// styleChip.
QPushButton *EpubReadingSettingsSheet::makeChip(const QString &text, const char *objectName)
{
    auto *chip = new QPushButton(text, this);
    chip->setObjectName(QString::fromLatin1(objectName));
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    return chip;
}

void EpubReadingSettingsSheet::styleChip(QPushButton *chip, bool selected) const
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    chip->setChecked(selected);
    // Removes an old tick before adding one, so repeated calls do not pile them up: "✓ Scrolled"
    // stays the same when selected and becomes "Scrolled" when not.
    chip->setText((selected ? QStringLiteral("✓ ") : QString())
                  + chip->text().remove(QStringLiteral("✓ ")));
    // The five values are filled in one pass, in the order weight, background, text, border,
    // hover. The hover colour is written with its alpha, which the plain name() would drop and so
    // turn the faint tint opaque.
    chip->setStyleSheet(
        QStringLiteral(
            "QPushButton { min-height: 32px; padding: 0 14px; border-radius: 8px; font-size: 14px;"
            " font-weight: %1; background: %2; color: %3; border: 1px solid %4; }"
            "QPushButton:hover { background: %5; }")
            .arg(selected ? QStringLiteral("600") : QStringLiteral("400"),
                 selected ? scheme.secondaryContainer.name() : QStringLiteral("transparent"),
                 selected ? scheme.onSecondaryContainer.name() : scheme.onSurfaceVariant.name(),
                 selected ? scheme.secondaryContainer.name() : scheme.outline.name(),
                 ActiveTheme::withAlpha(selected ? scheme.secondaryContainer.darker(105)
                                                 : scheme.onSurface,
                                        selected ? 1.0 : 0.08)
                     .name(QColor::HexArgb)));
}

// Relies on the chips having been appended in the order of kModes. An unknown mode gives null,
// which the caller has to expect.
QPushButton *EpubReadingSettingsSheet::modeChip(const QString &mode) const
{
    const int i = int(kModes.indexOf(mode));
    return i < 0 ? nullptr : m_modeChips.at(i);
}

QPushButton *EpubReadingSettingsSheet::animationChip(const QString &animation) const
{
    const int i = int(kAnimations.indexOf(animation));
    return i < 0 ? nullptr : m_animationChips.at(i);
}

// Reads everything from the settings and changes nothing there, so it may run after any change,
// including one that leaves the values as they were.
void EpubReadingSettingsSheet::refresh()
{
    const QString mode = m_settings.readerMode();
    for (QPushButton *chip : std::as_const(m_modeChips))
        styleChip(chip, chip->property("value").toString() == mode);
    // Page turns have no part in scrolled mode, so the label and chips are hidden as one; the
    // chosen animation is kept.
    m_animationRow->setVisible(mode != QLatin1String("scrolled"));
    const QString animation = m_settings.pageTurnAnimation();
    for (QPushButton *chip : std::as_const(m_animationChips))
        styleChip(chip, chip->property("value").toString() == animation);
    m_fontSize->setText(QString::number(m_settings.fontSize(), 'f', 0));
    // During a drag the thumb and label belong to the user; setting them from here would pull the
    // thumb back under the pointer.
    if (!m_dragging && !m_slider->isSliderDown()) {
        // A stored value between two steps (the default 1.75) is shown as it
        // is until the thumb moves.
        const QSignalBlocker blocker(m_slider);
        // A stored 1.75 puts the thumb on step 6, which itself means 1.80. With signals on,
        // valueChanged would store 1.80 over it. The blocked handler also does not write the label
        // and tooltip, so they are set here from the exact value.
        m_slider->setValue(EpubReadingSettings::stepForLineHeight(m_settings.lineHeight()));
        m_lineHeight->setText(twoDecimals(m_settings.lineHeight()));
        m_slider->setToolTip(twoDecimals(m_settings.lineHeight()));
    }
}
