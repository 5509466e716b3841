#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QTimer;

struct SnackbarAction
{
    QString label;
    std::function<void()> onPressed;
};

// A short message at the bottom of the window, with an optional action.
// Showing one hides the snackbar that is currently shown in that window.
class Snackbar : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kDefaultDurationMs = 4000;

    static Snackbar *show(QWidget *parent, const QString &text,
                          std::optional<SnackbarAction> action = std::nullopt,
                          int durationMs = kDefaultDurationMs);
    // The snackbar shown in the window of `widget`, or null.
    static Snackbar *current(const QWidget *widget);
    static void hideCurrent(const QWidget *widget);

    QString text() const;
    QPushButton *actionButton() const { return m_action; }
    void dismiss();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    Snackbar(QWidget *window, const QString &text, std::optional<SnackbarAction> action,
             int durationMs);
    void place();

    QLabel *m_label;
    QPushButton *m_action = nullptr;
    QTimer *m_timer;
};
