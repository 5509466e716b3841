#pragma once

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <utility>

class QLabel;

// A spinning circular progress indicator in the primary colour.
class BusyIndicator : public QWidget
{
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(40, 40); }
    // -1 spins; 0..100 shows that share.
    void setProgress(int percent);

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    int m_angle = 0;
    int m_progress = -1;
    int m_timer = 0;
};

// A modal progress dialog the user cannot close (no close button, Escape and
// window close are ignored); the code that opened it ends it with finish().
class BlockingProgressDialog : public QDialog
{
    Q_OBJECT
public:
    static BlockingProgressDialog *open(QWidget *parent, const QString &message);

    // Shows the dialog while the task runs and closes it afterwards, also
    // when the task throws (the exception passes on).
    template<typename T>
    static QCoro::Task<T> run(QWidget *parent, const QString &message, QCoro::Task<T> task)
    {
        BlockingProgressDialog *dialog = open(parent, message);
        struct Closer
        {
            BlockingProgressDialog *dialog;
            ~Closer() { dialog->finish(); }
        } closer {dialog};
        co_return co_await std::move(task);
    }

    void setMessage(const QString &message);
    QString message() const;
    void setProgress(int percent);
    void finish();

    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    explicit BlockingProgressDialog(QWidget *parent);

    QLabel *m_message;
    BusyIndicator *m_indicator;
    bool m_finished = false;
};

template<>
inline QCoro::Task<void> BlockingProgressDialog::run<void>(QWidget *parent, const QString &message,
                                                           QCoro::Task<void> task)
{
    BlockingProgressDialog *dialog = open(parent, message);
    struct Closer
    {
        BlockingProgressDialog *dialog;
        ~Closer() { dialog->finish(); }
    } closer {dialog};
    co_await std::move(task);
}
