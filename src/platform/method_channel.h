#pragma once

#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <exception>

// A named request/reply channel to a host service, modelled on a method call
// with one argument value: the reply is a value (none, bool, integer, double,
// string, list or string-keyed map carried in a QVariant) or one of the two
// exceptions below. The host side may live in this process (see
// TesseractOcrService); tests put a scripted channel in its place.
class MethodChannel
{
public:
    virtual ~MethodChannel() = default;

    virtual QString name() const = 0;

    // Throws PlatformException for an error reply and MissingPluginException
    // when the host has no handler for the method.
    virtual QCoro::Task<QVariant> invokeMethod(const QString &method,
                                               const QVariant &arguments = QVariant()) = 0;
};

// An error reply of the host: a code, a message and optional details.
class PlatformException : public std::exception
{
public:
    PlatformException(QString code, QString message = QString(), QVariant details = QVariant());

    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    const QVariant &details() const { return m_details; }

    // "PlatformException(code, message, details, null)", absent parts as "null".
    QString toString() const;
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_code;
    QString m_message;
    QVariant m_details;
    QByteArray m_what;
};

// The host has no handler for the method on this channel.
class MissingPluginException : public std::exception
{
public:
    explicit MissingPluginException(QString message);

    const QString &message() const { return m_message; }
    QString toString() const;
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// The text a reply value shows in messages and logs: strings unchanged,
// "null" for none, "true"/"false", integers in decimal, doubles always with
// a fraction part ("1.0"), lists as "[a, b]" and maps as "{k: v}".
QString methodValueText(const QVariant &value);
