/*
 * Talks to a remote book catalogue over HTTP, turning JSON replies into typed results and saving
 * EPUB downloads to temporary files. A query passes from uri() through fetch(), which returns
 * status and body, to the read functions, which check both before the models parse the JSON.
 * Downloads take their own route, streaming to disk as bytes arrive and checking the outcome once
 * the reply has finished. Failures found along either route are thrown as RemoteEpubCatalogError,
 * and a failed download removes its partial file first.
 */
#include "services/remote_epub_catalog_client.h"

#include "storage/preference_store.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStringDecoder>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace {

using CatalogReply = std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)>;

// The deleter uses deleteLater() because the awaiting coroutine may be resumed from the reply's
// own finished signal, where deleting the sender directly would destroy an object still in use.
CatalogReply send(QNetworkAccessManager &network, const QNetworkRequest &request)
{
    return CatalogReply(network.get(request), [](QNetworkReply *r) { r->deleteLater(); });
}

// Form style: unreserved characters stay, a space is "+", the rest is
// percent-escaped UTF-8.
QByteArray formEncode(const QString &text)
{
    // The space is exempted from escaping so that it can become "+" afterwards; a literal plus is
    // already "%2B" by then, so the two stay distinct. "~" is escaped on request: "a b+c~" becomes
    // "a+b%2Bc%7E".
    QByteArray out
        = text.toUtf8().toPercentEncoding(QByteArrayLiteral(" "), QByteArrayLiteral("~"));
    out.replace(' ', '+');
    return out;
}

bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

// Cuts `text` to at most `maxBytes` of UTF-8 without splitting a character.
QString cutToUtf8Bytes(const QString &text, int maxBytes)
{
    QString out;
    int bytes = 0;
    // Advances by whole characters, taking a surrogate pair as two units. With a limit of 5, "a中中"
    // uses 1 + 3 = 4 bytes, and the next 3 would make 7, so "a中" is returned.
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype length = (text.at(i).isHighSurrogate() && i + 1 < text.size()
                                  && text.at(i + 1).isLowSurrogate())
            ? 2
            : 1;
        const int size = int(text.mid(i, length).toUtf8().size());
        if (bytes + size > maxBytes)
            break;
        out += text.mid(i, length);
        bytes += size;
        i += length;
    }
    return out;
}

// The sanitised, suffixed name, no longer than the cap (the suffix is kept).
QString finalName(const QString &name)
{
    QString result = RemoteEpubCatalogClient::ensureEpubSuffix(
        RemoteEpubCatalogClient::sanitizeFileName(name));
    if (result.toUtf8().size() <= RemoteEpubCatalogClient::kMaxFileNameBytes)
        return result;
    // ensureEpubSuffix() guarantees that the last five characters are the suffix, which takes five
    // bytes. The stem gets the rest of the cap and is trimmed again, because the cut can leave a
    // space at its end.
    const QString suffix = result.right(5); // ".epub" in any case
    const QString stem
        = cutToUtf8Bytes(result.chopped(5), RemoteEpubCatalogClient::kMaxFileNameBytes - 5)
              .trimmed();
    return (stem.isEmpty() ? QStringLiteral("book") : stem) + suffix;
}

} // namespace

QString RemoteEpubCatalogClient::baseUrlFrom(const PreferenceStore &preferences)
{
    const std::optional<QString> stored = preferences.getString(kBaseUrlKey);
    // A stored value of blanks only counts as unset, and surrounding blanks are dropped.
    if (stored && !stored->trimmed().isEmpty())
        return stored->trimmed();
    return kDefaultBaseUrl;
}

RemoteEpubCatalogClient::RemoteEpubCatalogClient(QNetworkAccessManager &network, QString baseUrl)
    : m_network(network)
    , m_baseUrl(std::move(baseUrl))
{
}

QUrl RemoteEpubCatalogClient::uri(const QString &path,
                                  const QList<std::pair<QString, QString>> &parameters) const
{
    QUrl url(m_baseUrl);
    // Replaces any path in the base URL, so only its scheme, authority and the like carry over.
    url.setPath(path);
    if (!parameters.isEmpty()) {
        QByteArray query;
        for (const auto &[key, value] : parameters) {
            if (!query.isEmpty())
                query += '&';
            query += formEncode(key) + '=' + formEncode(value);
        }
        // The query is already escaped, for example "q=a+b&n=1" for two pairs, so strict mode is
        // used and QUrl makes no attempt to repair it.
        url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    }
    return url;
}

QString RemoteEpubCatalogClient::downloadUrlFor(const QString &b) const
{
    return uri(QStringLiteral("/ebook/download/epub"), {{QStringLiteral("b"), b}})
        .toString(QUrl::FullyEncoded);
}

QCoro::Task<RemoteEpubCatalogClient::Reply> RemoteEpubCatalogClient::fetch(QUrl url)
{
    CatalogReply reply = send(m_network, QNetworkRequest(url));
    co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means that no HTTP response arrived, so the transport error is thrown. An answer
    // such as 404 is returned normally, which lets readReply() report its body.
    if (!status.isValid())
        throw RemoteEpubCatalogError(reply->errorString());
    co_return Reply {status.toInt(), reply->readAll()};
}

QJsonValue RemoteEpubCatalogClient::readReply(int status, const QByteArray &body)
{
    // The status is tested before parsing, so an error page that is not JSON is still reported
    // with its code and text. The body is the last argument substituted, so "%1" inside it stays
    // as it is.
    if (!isSuccessStatus(status)) {
        throw RemoteEpubCatalogError(QStringLiteral("Remote EPUB request failed (%1): %2")
                                         .arg(status)
                                         .arg(QString::fromUtf8(body)));
    }
    // Undefined is neither object nor array, so readObjectReply() and readArrayReply() both reject
    // an empty body.
    if (body.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw RemoteEpubCatalogError(QStringLiteral("Remote EPUB reply is not JSON: ")
                                     + error.errorString());
    if (document.isObject())
        return QJsonValue(document.object());
    // A QJsonDocument holds either an object or an array, so what is not an object is returned as
    // an array.
    return QJsonValue(document.array());
}

QJsonObject RemoteEpubCatalogClient::readObjectReply(int status, const QByteArray &body)
{
    const QJsonValue value = readReply(status, body);
    if (!value.isObject())
        throw RemoteEpubCatalogError(QStringLiteral("Remote EPUB reply is not a JSON object"));
    return value.toObject();
}

QJsonArray RemoteEpubCatalogClient::readArrayReply(int status, const QByteArray &body)
{
    const QJsonValue value = readReply(status, body);
    if (!value.isArray())
        throw RemoteEpubCatalogError(QStringLiteral("Remote EPUB reply is not a JSON array"));
    return value.toArray();
}

QCoro::Task<QJsonObject> RemoteEpubCatalogClient::getObject(QUrl url)
{
    auto request = fetch(std::move(url));
    const Reply reply = co_await request;
    co_return readObjectReply(reply.status, reply.body);
}

QCoro::Task<QJsonArray> RemoteEpubCatalogClient::getArray(QUrl url)
{
    auto request = fetch(std::move(url));
    const Reply reply = co_await request;
    co_return readArrayReply(reply.status, reply.body);
}

QCoro::Task<RemoteEpubCatalogPage> RemoteEpubCatalogClient::listBooks(RemoteEpubCatalogQuery query)
{
    auto request = getObject(uri(QStringLiteral("/api/books"), query.toQueryParameters()));
    const QJsonObject json = co_await request;
    co_return RemoteEpubCatalogPage::fromJson(json);
}

QCoro::Task<QList<RemoteEpubSuggestion>> RemoteEpubCatalogClient::suggest(QString text)
{
    const QString trimmed = text.trimmed();
    // Blank input is answered with an empty list and no request is sent.
    if (trimmed.isEmpty())
        co_return {};
    // The task is created before the co_await, which keeps the brace-initialised parameter list
    // out of the awaiting expression.
    auto request
        = getArray(uri(QStringLiteral("/api/books/suggest"), {{QStringLiteral("q"), trimmed}}));
    const QJsonArray json = co_await request;
    co_return RemoteEpubJson::objectsOf<RemoteEpubSuggestion>(json);
}

QCoro::Task<RemoteEpubCatalogFacets> RemoteEpubCatalogClient::getFacets()
{
    auto request = getObject(uri(QStringLiteral("/api/books/facets")));
    const QJsonObject json = co_await request;
    co_return RemoteEpubCatalogFacets::fromJson(json);
}

// Unlike suggest(), this sends the request even when `b` is empty. The reply must be a JSON array,
// otherwise getArray() throws.
QCoro::Task<QList<RemoteEpubTocNode>> RemoteEpubCatalogClient::getToc(QString b)
{
    auto request = getArray(uri(QStringLiteral("/api/book/toc"), {{QStringLiteral("b"), b}}));
    const QJsonArray json = co_await request;
    co_return RemoteEpubJson::objectsOf<RemoteEpubTocNode>(json);
}

QCoro::Task<RemoteEpubChapter> RemoteEpubCatalogClient::getChapter(QString b)
{
    auto request = getObject(uri(QStringLiteral("/api/book/chapter"), {{QStringLiteral("b"), b}}));
    const QJsonObject json = co_await request;
    co_return RemoteEpubChapter::fromJson(json);
}

// Returns the path of a closed, complete file that is left in the temporary directory for the
// caller to use and remove. On each failure handled below the partial file is deleted before the
// exception is thrown.
QCoro::Task<QString> RemoteEpubCatalogClient::downloadEpubToTemp(QString b, QString fileName,
                                                                 Progress onProgress)
{
    QNetworkRequest request(QUrl(downloadUrlFor(b)));
    // Measured from the last byte received: a slow book still arrives, a
    // stalled one fails instead of holding its card forever.
    request.setTransferTimeout(m_transferTimeoutMs);
    CatalogReply reply = send(m_network, request);

    struct State
    {
        bool decided = false;
        int status = 0;
        QByteArray errorBody;
        std::unique_ptr<QFile> file;
        QString path;
        QString writeError;
        qint64 written = 0;
    };
    // Shared ownership is needed because the connected lambdas live as long as the reply, and
    // deleteLater() can keep that alive after this coroutine has ended.
    auto state = std::make_shared<State>();

    // Decides on the first bytes (or at the end) where they go: the file for
    // a success, the error text otherwise.
    auto decide = [state, fileName, raw = reply.get()] {
        if (state->decided)
            return;
        const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Stays undecided until a status is known; drain() then leaves the bytes unread and a
        // later call tries again.
        if (!status.isValid())
            return;
        state->decided = true;
        state->status = status.toInt();
        if (!isSuccessStatus(state->status))
            return;
        const QString name = downloadFileName(
            QString::fromUtf8(raw->rawHeader(QByteArrayLiteral("Content-Disposition"))), fileName);
        state->path = QDir(QDir::tempPath())
                          .filePath(QStringLiteral("remote_epub_%1_%2")
                                        .arg(QDateTime::currentMSecsSinceEpoch())
                                        .arg(name));
        state->file = std::make_unique<QFile>(state->path);
        // NewOnly: never write through a file or link someone else put there.
        if (!state->file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            state->writeError = state->file->errorString();
            // A failed NewOnly open may mean that the path belongs to an existing file. Dropping
            // the QFile here keeps removePartial() from deleting it.
            state->file.reset();
            state->path.clear();
        }
    };
    // Runs on each readyRead and once more after the reply has finished. Bytes go to the file for
    // a success and to the error text otherwise.
    auto drain = [state, decide, raw = reply.get()] {
        decide();
        if (!state->decided || !raw->isOpen())
            return;
        const QByteArray chunk = raw->readAll();
        if (!isSuccessStatus(state->status)) {
            state->errorBody += chunk;
            return;
        }
        if (state->file && state->writeError.isEmpty()) {
            // A short write, as on a full disk, counts as an error. The abort below then ends the
            // transfer instead of fetching bytes that cannot be stored.
            if (state->file->write(chunk) != chunk.size())
                state->writeError = state->file->errorString();
            state->written += chunk.size();
        }
        if (!state->writeError.isEmpty())
            raw->abort();
    };
    // Connected before the first co_await, so no event loop runs in between and no signal is
    // missed.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), drain);
    if (onProgress)
        QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(), onProgress);

    co_await reply.get();
    // Collects bytes left after the last signal. It also lets decide() run for a response with an
    // empty body, which may never emit readyRead.
    drain();

    auto removePartial = [state] {
        if (state->file) {
            state->file->close();
            state->file->remove();
            state->file.reset();
        }
    };
    if (!state->decided) {
        removePartial();
        throw RemoteEpubCatalogError(reply->error() == QNetworkReply::OperationCanceledError
                                         ? QStringLiteral("Download timed out")
                                         : reply->errorString());
    }
    // Checked before reply->error(), because Qt reports HTTP failures such as 404 there too and
    // the server's own text would be lost.
    if (!isSuccessStatus(state->status)) {
        removePartial();
        throw RemoteEpubCatalogError(QStringLiteral("Download failed (%1): %2")
                                         .arg(state->status)
                                         .arg(QString::fromUtf8(state->errorBody)));
    }
    // Must precede the network error check: the abort in drain() sets OperationCanceledError,
    // which would otherwise be reported as a timeout.
    if (!state->writeError.isEmpty() || !state->file) {
        removePartial();
        throw RemoteEpubCatalogError(QStringLiteral("Download could not be saved: ")
                                     + state->writeError);
    }
    if (reply->error() != QNetworkReply::NoError) {
        removePartial();
        throw RemoteEpubCatalogError(reply->error() == QNetworkReply::OperationCanceledError
                                         ? QStringLiteral("Download timed out")
                                         : reply->errorString());
    }
    // A connection closed early can look like a finished transfer.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // With 1000 bytes announced and 800 written the download is rejected. A response without a
    // Content-Length skips this comparison.
    if (length.isValid() && length.toLongLong() != state->written) {
        removePartial();
        throw RemoteEpubCatalogError(QStringLiteral("Download cut short: %1 of %2 bytes")
                                         .arg(state->written)
                                         .arg(length.toLongLong()));
    }
    // QFile buffers writes, so a full disk may show only at this flush. The error text is copied
    // first because removePartial() destroys the QFile.
    if (!state->file->flush()) {
        const QString error = state->file->errorString();
        removePartial();
        throw RemoteEpubCatalogError(QStringLiteral("Download could not be saved: ") + error);
    }
    state->file->close();
    const QString path = state->path;
    Logger::log(QStringLiteral("[RemoteEpub][Download] Saved ") + b + QStringLiteral(" -> ")
                + path);
    co_return path;
}

std::optional<QString> RemoteEpubCatalogClient::percentDecode(const QString &text)
{
    // Finds a "%" not followed by two hex digits, so "100%" is refused instead of being decoded
    // loosely.
    static const QRegularExpression badEscape(QStringLiteral("%(?![0-9A-Fa-f]{2})"));
    if (text.contains(badEscape))
        return std::nullopt;
    const QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    // Stateless makes a sequence cut off at the end an error instead of holding it for a next
    // call. "%E4%B8%AD" decodes to "中", while "%FF" is not valid UTF-8 and yields nothing.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

QString RemoteEpubCatalogClient::downloadFileName(const QString &contentDisposition,
                                                  const QString &fileName)
{
    const QString fallback = finalName(fileName);
    if (contentDisposition.trimmed().isEmpty())
        return fallback;
    // Accepts both "filename=" and "filename*=UTF-8''"; the first match wins and the name runs to
    // the next quote or semicolon. From `attachment; filename="a%20b.epub"` it captures
    // "a%20b.epub", later decoded to "a b.epub".
    static const QRegularExpression pattern(
        QStringLiteral("filename\\*?=(?:UTF-8''|\")?([^\";]+)\"?"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(contentDisposition);
    if (!match.hasMatch())
        return fallback;
    const QString captured = match.captured(1);
    // A name whose escapes do not decode is taken as written.
    const QString decoded = percentDecode(captured).value_or(captured).trimmed();
    if (decoded.isEmpty())
        return fallback;
    // Sanitising must follow decoding, since escapes can hide separators: "..%2Fx" decodes to
    // "../x" and ends as ".._x.epub".
    return finalName(decoded);
}

QString RemoteEpubCatalogClient::sanitizeFileName(const QString &name)
{
    static const QRegularExpression reserved(QStringLiteral("[\\\\/:*?\"<>|]"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QString out = name;
    out.replace(reserved, QStringLiteral("_"));
    // Runs before the control characters are removed, so a tab becomes a space instead of joining
    // two words: "a", tab, "b" gives "a b".
    out.replace(space, QStringLiteral(" "));
    // Control characters (NUL among them) never reach a file name.
    out.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    // Trimmed last, because removing control characters can expose spaces at either end. A name
    // with nothing left becomes "book.epub".
    out = out.trimmed();
    return out.isEmpty() ? QStringLiteral("book.epub") : out;
}

QString RemoteEpubCatalogClient::ensureEpubSuffix(const QString &name)
{
    // The test ignores case, so "X.EPUB" is returned unchanged and "X" becomes "X.epub".
    if (name.toLower().endsWith(QLatin1String(".epub")))
        return name;
    return name + QStringLiteral(".epub");
}
