#pragma once

#include "utils/json_value.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <functional>

// Splits a backup's data document, fed as UTF-8 text in slices of any size,
// into its top-level members, so that a restore never holds the document
// whole: a member whose value is an array of records hands its elements over
// one at a time, every other member hands over its whole value.
//
// Text that is not one JSON object throws SyntaxError; the caller turns it
// into its own error. With Utf8::Strict, malformed UTF-8 in a value throws
// BackupError ("Invalid backup: data.json is not valid UTF-8"); with
// Utf8::Lenient (decrypted text) it is replaced, as QString::fromUtf8 does.
class BackupDocumentScanner
{
public:
    struct SyntaxError
    {
    };

    struct Handlers
    {
        // A member's whole value. For a record array: an empty array first,
        // then its elements through element().
        std::function<void(const QString &key, JsonValue &&value)> member;
        std::function<void(const QString &array, qsizetype index, JsonValue &&element)> element;
        // Members (and record arrays) not wanted are only stepped over, not
        // parsed; none means every member is wanted.
        std::function<bool(const QString &key)> wanted;
    };

    enum class Utf8 { Strict, Lenient };

    // The document's arrays of records.
    static const QSet<QString> &recordArrays();

    BackupDocumentScanner(Handlers handlers, Utf8 utf8);

    void feed(QByteArrayView bytes);
    // The text ended: throws SyntaxError unless the object was complete.
    void finish();

private:
    enum class State {
        Start,
        FirstKeyOrEnd,
        BeforeKey,
        Key,
        AfterKey,
        BeforeValue,
        Value,
        AfterValue,
        FirstElementOrEnd,
        BeforeElement,
        Element,
        AfterElement,
        Done,
    };

    void beginCapture(bool keep);
    // Steps through one value; true once it is complete (a number or
    // literal ends before the byte that ends it, which is left for the next
    // state).
    bool capture(const char *data, qsizetype size, qsizetype &at);
    JsonValue parseCaptured();
    bool wanted(const QString &key) const;

    Handlers m_handlers;
    Utf8 m_utf8;
    State m_state = State::Start;
    int m_bomBytes = 0;
    QString m_key;
    QSet<QString> m_seenKeys;
    qsizetype m_index = 0;

    QByteArray m_capture;
    bool m_keep = false;
    int m_depth = 0;
    bool m_inString = false;
    bool m_escape = false;
    bool m_scalar = false;
    bool m_started = false;
};
