#include "epub_v3/parser/svg_entities.h"

#include "epub_v3/parser/picture_page.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <string_view>

namespace SvgEntities {

using PicturePage::kMaxSvgBytes;

namespace {

bool isNameByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
        || c == ':' || c == '-' || c == '.' || (static_cast<unsigned char>(c) & 0x80);
}

bool isSpaceByte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `bytes` has `what` at `at` (looked at in place, not copied).
bool startsAt(const QByteArray &bytes, qsizetype at, QByteArrayView what)
{
    return at + what.size() <= bytes.size()
        && QByteArrayView(bytes).sliced(at, what.size()) == what;
}

// The first of `stops` at or after `at` that stands outside quotes, or the
// end of `bytes`.
qsizetype unquoted(const QByteArray &bytes, qsizetype at, std::string_view stops)
{
    char quote = 0;
    for (; at < bytes.size(); ++at) {
        const char c = bytes.at(at);
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (stops.find(c) != std::string_view::npos) {
            break;
        }
    }
    return at;
}

// Reads a declaration of the internal subset from `at` (just after its
// "<!KEYWORD") to its closing ">", quotes respected. Returns the position
// after the ">", or -1.
qsizetype declarationEnd(const QByteArray &bytes, qsizetype at)
{
    const qsizetype close = unquoted(bytes, at, ">");
    return close < bytes.size() ? close + 1 : -1;
}

struct EntityDeclarations
{
    qsizetype start = -1; // where the document type starts
    qsizetype end = -1; // just after it
    QHash<QByteArray, QByteArray> internal; // name to literal value
    QSet<QByteArray> external; // declared with SYSTEM or PUBLIC: never read
};

// The general entities the document type of `bytes` declares in its internal
// subset. Parameter entities and every other declaration are skipped.
// None, with `error` set, when the document type cannot be read or declares
// a name longer than kMaxEntityNameBytes.
std::optional<EntityDeclarations> entityDeclarations(const QByteArray &bytes, QString *error)
{
    *error = QStringLiteral("its document type cannot be read");
    EntityDeclarations found;
    found.start = bytes.indexOf("<!DOCTYPE");
    if (found.start < 0)
        return found;
    // The root element's name and any external identifier, up to the subset.
    qsizetype at = unquoted(bytes, found.start + 9, "[>");
    if (at >= bytes.size())
        return std::nullopt;
    if (bytes.at(at) == '>') {
        found.end = at + 1;
        return found;
    }
    ++at; // past "["
    while (at < bytes.size()) {
        const char c = bytes.at(at);
        if (isSpaceByte(c)) {
            ++at;
        } else if (c == ']') {
            ++at;
            while (at < bytes.size() && isSpaceByte(bytes.at(at)))
                ++at;
            if (at >= bytes.size() || bytes.at(at) != '>')
                return std::nullopt;
            found.end = at + 1;
            return found;
        } else if (startsAt(bytes, at, "<!--")) {
            const qsizetype close = bytes.indexOf("-->", at + 4);
            if (close < 0)
                return std::nullopt;
            at = close + 3;
        } else if (startsAt(bytes, at, "<?")) {
            const qsizetype close = bytes.indexOf("?>", at + 2);
            if (close < 0)
                return std::nullopt;
            at = close + 2;
        } else if (c == '%') {
            // A parameter entity reference: skipped, never read.
            const qsizetype close = bytes.indexOf(';', at);
            if (close < 0)
                return std::nullopt;
            at = close + 1;
        } else if (startsAt(bytes, at, "<!ENTITY")) {
            qsizetype p = at + 8;
            while (p < bytes.size() && isSpaceByte(bytes.at(p)))
                ++p;
            bool parameter = false;
            if (p < bytes.size() && bytes.at(p) == '%') {
                parameter = true;
                ++p;
                while (p < bytes.size() && isSpaceByte(bytes.at(p)))
                    ++p;
            }
            const qsizetype nameStart = p;
            while (p < bytes.size() && isNameByte(bytes.at(p)) && p - nameStart <= kMaxEntityNameBytes)
                ++p;
            if (p - nameStart > kMaxEntityNameBytes) {
                *error = QStringLiteral("it declares an entity whose name is longer than %1 bytes")
                             .arg(kMaxEntityNameBytes);
                return std::nullopt;
            }
            const QByteArray name = bytes.mid(nameStart, p - nameStart);
            while (p < bytes.size() && isSpaceByte(bytes.at(p)))
                ++p;
            if (name.isEmpty() || p >= bytes.size())
                return std::nullopt;
            const char first = bytes.at(p);
            const bool known = found.internal.contains(name) || found.external.contains(name);
            if (first == '"' || first == '\'') {
                const qsizetype close = bytes.indexOf(first, p + 1);
                if (close < 0)
                    return std::nullopt;
                // The first declaration of a name is the one that counts.
                if (!parameter && !known)
                    found.internal.insert(name, bytes.mid(p + 1, close - p - 1));
            } else if (!parameter && !known) {
                found.external.insert(name);
            }
            at = declarationEnd(bytes, p);
            if (at < 0)
                return std::nullopt;
        } else if (startsAt(bytes, at, "<!")) {
            at = declarationEnd(bytes, at + 2);
            if (at < 0)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool isPredefinedOrNumeric(const QByteArray &name)
{
    return name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos"
        || name.startsWith('#');
}

class EntityExpander
{
public:
    EntityExpander(const EntityDeclarations &declarations, qsizetype limit)
        : m_declarations(declarations), m_limit(limit)
    {
    }

    // `text` with every reference to a declared entity replaced by its
    // expansion (an external one by nothing); other references stay as
    // written. Inside an attribute value (`quoteInAttribute` its quote) the
    // expansion is written so that it stays inside the value.
    bool expandInto(QByteArray &out, const QByteArray &text, int depth, QString *error)
    {
        if (depth > kMaxEntityDepth) {
            *error = QStringLiteral("entities nested deeper than %1 levels").arg(kMaxEntityDepth);
            return false;
        }
        qsizetype at = 0;
        while (at < text.size()) {
            const qsizetype amp = text.indexOf('&', at);
            if (amp < 0) {
                out.append(text.constData() + at, text.size() - at);
                break;
            }
            out.append(text.constData() + at, amp - at);
            // A name longer than any declared one is read no further.
            qsizetype p = amp + 1;
            while (p < text.size() && (isNameByte(text.at(p)) || text.at(p) == '#')
                   && p - amp <= kMaxEntityNameBytes)
                ++p;
            const QByteArrayView nameView = QByteArrayView(text).sliced(amp + 1, p - amp - 1);
            if (p >= text.size() || text.at(p) != ';' || nameView.isEmpty()
                || nameView.size() > kMaxEntityNameBytes) {
                out.append('&');
                at = amp + 1;
                continue;
            }
            const QByteArray name = nameView.toByteArray();
            const auto internal = m_declarations.internal.constFind(name);
            const bool external = internal == m_declarations.internal.constEnd()
                && m_declarations.external.contains(name);
            if (isPredefinedOrNumeric(name)
                || (internal == m_declarations.internal.constEnd() && !external)) {
                out.append('&');
                at = amp + 1;
                continue;
            }
            at = p + 1;
            // Every reference costs, also one that expands to nothing:
            // references to references multiply the work, not the size.
            m_work += kEntityReferenceCost + name.size()
                + (external ? 0 : internal->size());
            if (m_work > kMaxEntityWork) {
                *error = QStringLiteral("its entities take more than %1 bytes of work to expand")
                             .arg(kMaxEntityWork);
                return false;
            }
            if (external)
                continue;
            if (m_active.contains(name)) {
                *error = QStringLiteral("the entity \"%1\" refers to itself").arg(QString::fromUtf8(name));
                return false;
            }
            m_active.insert(name);
            const bool expanded = expandInto(out, *internal, depth + 1, error);
            m_active.remove(name);
            if (!expanded)
                return false;
            if (out.size() > m_limit) {
                *error = QStringLiteral("its entities expand beyond %1 bytes").arg(m_limit);
                return false;
            }
        }
        return true;
    }

private:
    const EntityDeclarations &m_declarations;
    const qsizetype m_limit;
    QSet<QByteArray> m_active;
    qint64 m_work = 0;
};

// Inside an attribute value an expansion may not end the value or start
// markup.
QByteArray escapedForAttribute(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"')
            out.append("&quot;");
        else if (c == '\'')
            out.append("&apos;");
        else if (c == '<')
            out.append("&lt;");
        else
            out.append(c);
    }
    return out;
}

} // namespace

std::optional<QByteArray> withEntitiesExpanded(const QByteArray &bytes, QString *error)
{
    const qsizetype doctype = bytes.indexOf("<!DOCTYPE");
    if (doctype < 0 || bytes.indexOf("<!ENTITY", doctype) < 0)
        return bytes;
    const std::optional<EntityDeclarations> declarations = entityDeclarations(bytes, error);
    if (!declarations)
        return std::nullopt;
    if (declarations->end < 0) {
        *error = QStringLiteral("its document type cannot be read");
        return std::nullopt;
    }
    if (declarations->internal.isEmpty() && declarations->external.isEmpty())
        return bytes;
    // Entities hold names and bits of markup: what they add stays small.
    const qsizetype limit = std::min(kMaxSvgBytes, bytes.size() + kMaxEntityExpansionBytes);
    EntityExpander expander(*declarations, limit);
    QByteArray out = bytes.left(declarations->start);
    out.reserve(bytes.size());
    const QByteArray body = bytes.mid(declarations->end);
    qsizetype at = 0;
    // Where the scan is: in text, in a tag, in an attribute value.
    bool inTag = false;
    char quote = 0;
    while (at < body.size()) {
        if (!inTag && startsAt(body, at, "<!--")) {
            const qsizetype close = body.indexOf("-->", at + 4);
            const qsizetype end = close < 0 ? body.size() : close + 3;
            out.append(body.constData() + at, end - at);
            at = end;
            continue;
        }
        if (!inTag && startsAt(body, at, "<![CDATA[")) {
            const qsizetype close = body.indexOf("]]>", at + 9);
            const qsizetype end = close < 0 ? body.size() : close + 3;
            out.append(body.constData() + at, end - at);
            at = end;
            continue;
        }
        const char c = body.at(at);
        if (c == '&') {
            // The run of text or value up to the next markup goes through
            // the expander.
            qsizetype end = at + 1;
            while (end < body.size() && body.at(end) != '<' && body.at(end) != '&'
                   && !(quote && body.at(end) == quote))
                ++end;
            // Keep the reference and what follows it up to its ";" together.
            const QByteArray piece = body.mid(at, end - at);
            QByteArray expanded;
            if (!expander.expandInto(expanded, piece, 0, error))
                return std::nullopt;
            out.append(quote ? escapedForAttribute(expanded) : expanded);
            if (out.size() > limit) {
                *error = QStringLiteral("its entities expand beyond %1 bytes").arg(limit);
                return std::nullopt;
            }
            at = end;
            continue;
        }
        if (inTag) {
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                inTag = false;
            }
        } else if (c == '<') {
            inTag = true;
        }
        out.append(c);
        ++at;
    }
    return out;
}

} // namespace SvgEntities
