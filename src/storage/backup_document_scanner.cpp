/*
 * Cuts a JSON object that arrives in byte slices into its top-level members without first
 * gathering the whole text. feed() runs a state machine over the bytes, and capture() finds where
 * a key, value or record ends. A finished piece is parsed and passed to the handlers before
 * scanning goes on. All progress lives in members, so a slice may end anywhere, even inside an
 * escape or a multi-byte character. Feed the slices in order, then call finish(), which alone
 * notices a text that stops too early.
 */
#include "storage/backup_document_scanner.h"

#include "storage/backup_error.h"

#include <QStringDecoder>

namespace {

// These four are the whole of JSON's whitespace; std::isspace would also let through vertical tabs
// and form feeds.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// Membership here decides how feed() treats a member: an array under one of these names is handed
// over element by element, while other values are captured in one piece.
const QSet<QString> &BackupDocumentScanner::recordArrays()
{
    static const QSet<QString> arrays {
        QStringLiteral("tags"),
        QStringLiteral("books"),
        QStringLiteral("notes"),
        QStringLiteral("readingAnnotations"),
        QStringLiteral("scanWatchFolders"),
        QStringLiteral("scanImportRecords"),
    };
    return arrays;
}

BackupDocumentScanner::BackupDocumentScanner(Handlers handlers, Utf8 utf8)
    : m_handlers(std::move(handlers))
    , m_utf8(utf8)
{
}

// Without a wanted handler every key counts as wanted.
bool BackupDocumentScanner::wanted(const QString &key) const
{
    return !m_handlers.wanted || m_handlers.wanted(key);
}

// Must run before the first capture() of each key, value or element, since capture() carries on
// from whatever state the last one left. With keep false the bytes are stepped over and never
// stored.
void BackupDocumentScanner::beginCapture(bool keep)
{
    // resize(0) keeps the buffer's allocation, so that record after record can reuse it; clear()
    // would give it up.
    m_capture.resize(0);
    m_keep = keep;
    m_depth = 0;
    m_inString = false;
    m_escape = false;
    m_scalar = false;
    m_started = false;
}

// Only finds the end of a value, and leaves the syntax within to parseCaptured(). Working on bytes
// is sound because no byte of a multi-byte UTF-8 character equals a quote, bracket or comma. For
// 12 split as "1" and "2,", the first call takes one byte and returns false; the second takes the
// 2 and returns true with at on the comma.
bool BackupDocumentScanner::capture(const char *data, qsizetype size, qsizetype &at)
{
    const qsizetype start = at;
    bool done = false;
    while (at < size && !done) {
        const char c = data[at];
        if (m_inString) {
            if (m_escape)
                m_escape = false;
            else if (c == '\\')
                m_escape = true;
            else if (c == '"') {
                m_inString = false;
                // A closing quote completes the value only if the value is itself a string; inside
                // an object or array the depth is at least 1 and scanning goes on.
                done = m_depth == 0;
            }
            ++at;
            continue;
        }
        // A number or literal has no closing mark of its own. The byte that ends it belongs to the
        // enclosing object or array, so it is not consumed.
        if (m_scalar) {
            if (isSpace(c) || c == ',' || c == '}' || c == ']') {
                done = true;
                break;
            }
            ++at;
            continue;
        }
        if (!m_started) {
            m_started = true;
            if (c == '"')
                m_inString = true;
            else if (c == '{' || c == '[')
                m_depth = 1;
            else
                m_scalar = true;
            ++at;
            continue;
        }
        if (c == '"') {
            m_inString = true;
        } else if (c == '{' || c == '[') {
            ++m_depth;
        } else if (c == '}' || c == ']') {
            done = --m_depth == 0;
        }
        ++at;
    }
    // Adds just this slice's share; a value spanning several slices is joined here over several
    // calls.
    if (m_keep)
        m_capture.append(data + start, at - start);
    return done;
}

// Decoding waits until the value is complete, because a character cut in two by a slice border
// would otherwise count as malformed.
JsonValue BackupDocumentScanner::parseCaptured()
{
    QString text;
    if (m_utf8 == Utf8::Strict) {
        // Stateless makes an unfinished sequence at the end an error too, rather than something
        // held back for a next call.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = decoder.decode(m_capture);
        if (decoder.hasError())
            throw BackupError(QStringLiteral("Invalid backup: data.json is not valid UTF-8"));
    } else {
        text = QString::fromUtf8(m_capture);
    }
    m_capture.resize(0);
    std::optional<JsonValue> value = JsonValue::parse(QStringView(text));
    if (!value)
        throw SyntaxError();
    return std::move(*value);
}

void BackupDocumentScanner::feed(QByteArrayView bytes)
{
    const char *data = bytes.data();
    const qsizetype size = bytes.size();
    qsizetype at = 0;
    while (at < size) {
        const char c = data[at];
        switch (m_state) {
        case State::Start:
            // A byte-order mark is not part of the JSON text.
            if (m_bomBytes >= 0 && (m_bomBytes > 0 || c == '\xEF')) {
                static const char bom[] = "\xEF\xBB\xBF";
                if (c != bom[m_bomBytes])
                    throw SyntaxError();
                // Counts the mark's bytes seen so far, 0 to 2, and turns to -1 once it is
                // complete. Being a member, it also copes with a mark split between slices.
                m_bomBytes = m_bomBytes == 2 ? -1 : m_bomBytes + 1;
                ++at;
                break;
            }
            // From the first other byte on, a mark is no longer accepted, not even after leading
            // whitespace.
            m_bomBytes = -1;
            if (isSpace(c)) {
                ++at;
                break;
            }
            if (c != '{')
                throw SyntaxError();
            ++at;
            m_state = State::FirstKeyOrEnd;
            break;
        case State::FirstKeyOrEnd:
        case State::BeforeKey:
            if (isSpace(c)) {
                // The two states differ only in the closing brace: {} is fine, but after a comma a
                // key has to follow, so {"a":1,} is refused.
                ++at;
            } else if (c == '}' && m_state == State::FirstKeyOrEnd) {
                ++at;
                m_state = State::Done;
            } else if (c == '"') {
                beginCapture(true);
                m_state = State::Key;
            } else {
                throw SyntaxError();
            }
            break;
        case State::Key:
            if (capture(data, size, at)) {
                const JsonValue key = parseCaptured();
                if (!key.isString())
                    throw SyntaxError();
                m_key = key.stringRef();
                // Checked on the parsed key. A repeated member would otherwise reach the handlers
                // a second time.
                if (m_seenKeys.contains(m_key))
                    throw BackupError(
                        QStringLiteral("Invalid backup: data.json holds \"%1\" twice").arg(m_key));
                m_seenKeys.insert(m_key);
                m_state = State::AfterKey;
            }
            break;
        case State::AfterKey:
            if (isSpace(c)) {
                ++at;
            } else if (c == ':') {
                ++at;
                m_state = State::BeforeValue;
            } else {
                throw SyntaxError();
            }
            break;
        case State::BeforeValue:
            if (isSpace(c)) {
                // A record array's name with another value, such as null, takes the other branch
                // and reaches the member handler as it is.
                ++at;
            } else if (c == '[' && recordArrays().contains(m_key)) {
                ++at;
                m_index = 0;
                // Announces the array before its elements, so that the receiver can tell an empty
                // array from a missing one.
                if (wanted(m_key) && m_handlers.member)
                    m_handlers.member(m_key, JsonValue(JsonArray()));
                m_state = State::FirstElementOrEnd;
            } else {
                // The current byte is not consumed: it is the value's first, and capture() needs
                // it to tell which kind of value this is.
                beginCapture(wanted(m_key));
                m_state = State::Value;
            }
            break;
        case State::Value:
            if (capture(data, size, at)) {
                if (m_keep) {
                    JsonValue value = parseCaptured();
                    if (m_handlers.member)
                        m_handlers.member(m_key, std::move(value));
                }
                m_state = State::AfterValue;
            }
            break;
        case State::AfterValue:
            if (isSpace(c)) {
                ++at;
            } else if (c == ',') {
                ++at;
                m_state = State::BeforeKey;
            } else if (c == '}') {
                ++at;
                m_state = State::Done;
            } else {
                throw SyntaxError();
            }
            break;
        case State::FirstElementOrEnd:
        case State::BeforeElement:
            if (isSpace(c)) {
                ++at;
            } else if (c == ']' && m_state == State::FirstElementOrEnd) {
                ++at;
                m_state = State::AfterValue;
            } else {
                beginCapture(wanted(m_key));
                m_state = State::Element;
            }
            break;
        case State::Element:
            if (capture(data, size, at)) {
                if (m_keep) {
                    JsonValue element = parseCaptured();
                    if (m_handlers.element)
                        m_handlers.element(m_key, m_index, std::move(element));
                }
                // Skipped elements count as well, so an index is the element's position in the
                // document.
                ++m_index;
                m_state = State::AfterElement;
            }
            break;
        case State::AfterElement:
            if (isSpace(c)) {
                ++at;
            } else if (c == ',') {
                ++at;
                m_state = State::BeforeElement;
            } else if (c == ']') {
                ++at;
                m_state = State::AfterValue;
            } else {
                throw SyntaxError();
            }
            break;
        case State::Done:
            // After the closing brace only whitespace may follow; a second value is an error.
            if (!isSpace(c))
                throw SyntaxError();
            ++at;
            break;
        }
    }
}

// Ending in any other state means the object was never closed, or never begun for empty input.
void BackupDocumentScanner::finish()
{
    if (m_state != State::Done)
        throw SyntaxError();
}
