/*
 * Lets the user pick one of a fixed list of read-aloud speeds and returns it to a waiting
 * coroutine. The constructor makes one button per speed, and a click ends the dialog with the
 * button's index plus one. choose() opens the dialog, awaits that number and maps it back to the
 * same list, so the list's order ties both sides together.
 */
#include "screens/readers/v3/epub_tts_speed_dialog.h"

#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_tts_control_bar.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "widgets/dialog_result.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

const QList<double> &EpubTtsSpeedDialog::speeds()
{
    static const QList<double> list {0.5, 0.75, 1.0, 1.25, 1.5, 2.0};
    return list;
}

EpubTtsSpeedDialog::EpubTtsSpeedDialog(QWidget *parent, const AppLocalizations &l10n,
                                       double current)
    : QDialog(parent ? parent->window() : nullptr)
{
    setObjectName(QStringLiteral("ttsSpeedDialog"));
    const QString titleText = l10n.pick(u"Speed", u"速度");
    setWindowTitle(titleText);
    setModal(true);
    setMinimumWidth(260);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 20, 12, 12);
    layout->setSpacing(0);
    auto *title = new QLabel(titleText, this);
    title->setObjectName(QStringLiteral("DialogTitle"));
    title->setContentsMargins(12, 0, 12, 8);
    layout->addWidget(title);
    const ColorScheme &scheme = ActiveTheme::scheme();
    const QIcon check = MaterialIcons::icon(QStringLiteral("check"), scheme.primary, 20);
    for (int i = 0; i < speeds().size(); ++i) {
        const double speed = speeds().at(i);
        // Uses the control bar's own formatter, so a speed reads the same in both places, such as
        // "1.50x".
        const QString label = EpubTtsControlBar::speedLabel(speed);
        auto *option = new QPushButton(label, this);
        option->setObjectName(QStringLiteral("ttsSpeedOption"));
        option->setCursor(Qt::PointingHandCursor);
        option->setFlat(true);
        option->setCheckable(true);
        // An exact comparison is enough for values taken from this list, which doubles hold
        // exactly. A current speed outside the list leaves every row unchecked.
        option->setChecked(speed == current);
        option->setLayoutDirection(Qt::RightToLeft); // the check mark at the end
        if (speed == current)
            option->setIcon(check);
        option->setIconSize(QSize(20, 20));
        option->setStyleSheet(
            QStringLiteral(
                "QPushButton { text-align: left; padding: 10px 12px; border: none;"
                " border-radius: 8px; font-size: 15px; color: %1; background: transparent; }"
                "QPushButton:hover { background: %2; }")
                .arg(scheme.onSurface.name(),
                     ActiveTheme::withAlpha(scheme.onSurface, 0.06).name(QColor::HexArgb)));
        // The index is shifted by one because 0 is QDialog::Rejected: without it the first row
        // would look like a dismissal.
        connect(option, &QPushButton::clicked, this, [this, i] { done(i + 1); });
        layout->addWidget(option);
        m_options.append(option);
    }
}

QCoro::Task<std::optional<double>>
EpubTtsSpeedDialog::choose(QWidget *parent, const AppLocalizations &l10n, double current)
{
    // The parent and localizations are used only before the first suspension, so they need not
    // outlive the wait.
    QCoro::Task<int> answer = awaitDialogResult(new EpubTtsSpeedDialog(parent, l10n, current));
    const int result = co_await answer;
    // Dismissing gives 0 and so no value. Choosing 1.25, at index 3, gives 4, which maps back to
    // index 3.
    if (result < 1 || result > speeds().size())
        co_return std::nullopt;
    co_return speeds().at(result - 1);
}
