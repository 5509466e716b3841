#pragma once

#include <QDialog>
#include <QList>

#include <qcoro/qcorotask.h>

#include <optional>

class AppLocalizations;
class QPushButton;

// The read-aloud speed choice: a simple dialog titled "Speed" with one row
// per speed, the current one checked. Choosing a row closes it with that
// speed (the dialog's result is the row's index + 1).
class EpubTtsSpeedDialog : public QDialog
{
    Q_OBJECT
public:
    static const QList<double> &speeds(); // 0.5, 0.75, 1.0, 1.25, 1.5, 2.0

    EpubTtsSpeedDialog(QWidget *parent, const AppLocalizations &l10n, double current);
    QList<QPushButton *> optionButtons() const { return m_options; }

    // The chosen speed, or none when dismissed.
    static QCoro::Task<std::optional<double>> choose(QWidget *parent, const AppLocalizations &l10n,
                                                     double current);

private:
    QList<QPushButton *> m_options;
};
