#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the event loop the ordinary way when the system asks the program to
// stop (SIGTERM at log-out or from a service manager, SIGINT from a terminal),
// so the window saves its state and the stores close as on a normal quit.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // True once the handlers are in place.
    bool isInstalled() const { return m_notifier != nullptr; }

signals:
    // Emitted on the event loop's thread once per signal received.
    void received(int signalNumber);

private:
    QSocketNotifier *m_notifier = nullptr;
};
