#pragma once

#include "models/remote_epub_catalog_models.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <utility>

class PreferenceStore;
class QNetworkAccessManager;

// The only code that speaks to the remote EPUB catalog: plain GET requests
// without headers of our own, no authentication, no retry. Every failure
// (network, a status outside 2xx, a body that is not JSON, a reply of the
// wrong shape or type) raises RemoteEpubCatalogError; nothing partial is
// returned. Keeps no state between requests; UI thread.
class RemoteEpubCatalogClient
{
public:
    // The catalog's address is a setting of its own, apart from the backend's.
    static inline const QString kBaseUrlKey = QStringLiteral("remote_epub_catalog_base_url");
    // A catalog served on this machine: brindova-backend --catalog FOLDER.
    static inline const QString kDefaultBaseUrl = QStringLiteral("http://127.0.0.1:8787");
    // A download that receives nothing for this long fails.
    static constexpr int kDefaultTransferTimeoutMs = 30000;
    // Longest downloaded file name, in UTF-8 bytes.
    static constexpr int kMaxFileNameBytes = 150;

    using Progress = std::function<void(qint64 received, qint64 total)>;

    static QString baseUrlFrom(const PreferenceStore &preferences);

    RemoteEpubCatalogClient(QNetworkAccessManager &network, QString baseUrl);

    const QString &baseUrl() const { return m_baseUrl; }
    void setTransferTimeoutMs(int ms) { m_transferTimeoutMs = ms; }

    QCoro::Task<RemoteEpubCatalogPage> listBooks(RemoteEpubCatalogQuery query);
    QCoro::Task<QList<RemoteEpubSuggestion>> suggest(QString text);
    QCoro::Task<RemoteEpubCatalogFacets> getFacets();
    QCoro::Task<QList<RemoteEpubTocNode>> getToc(QString b);
    QCoro::Task<RemoteEpubChapter> getChapter(QString b);

    // Streams the book's file into the system temporary folder as
    // "remote_epub_<ms>_<name>" and returns its absolute path. A failure
    // leaves no file behind.
    QCoro::Task<QString> downloadEpubToTemp(QString b, QString fileName, Progress onProgress = {});
    QString downloadUrlFor(const QString &b) const;

    // The base address with its path replaced by `path` and, when given, its
    // query replaced by the parameters (form style: UTF-8, "+" for a space).
    QUrl uri(const QString &path, const QList<std::pair<QString, QString>> &parameters = {}) const;

    static QString downloadFileName(const QString &contentDisposition, const QString &fileName);
    static QString sanitizeFileName(const QString &name);
    static QString ensureEpubSuffix(const QString &name);
    // Percent-decodes as UTF-8; none for a bad escape or bytes that are not UTF-8.
    static std::optional<QString> percentDecode(const QString &text);

    // What a finished reply with this HTTP status and body holds: its JSON
    // (undefined for an empty body), or, for the object and array forms,
    // that JSON when it has the shape. A status outside 2xx, a body that is
    // not JSON or one of the wrong shape raises RemoteEpubCatalogError.
    static QJsonValue readReply(int status, const QByteArray &body);
    static QJsonObject readObjectReply(int status, const QByteArray &body);
    static QJsonArray readArrayReply(int status, const QByteArray &body);

private:
    struct Reply
    {
        int status = 0;
        QByteArray body;
    };
    // The status and body of a GET that got an HTTP answer; a request that
    // got none raises RemoteEpubCatalogError.
    QCoro::Task<Reply> fetch(QUrl url);
    QCoro::Task<QJsonObject> getObject(QUrl url);
    QCoro::Task<QJsonArray> getArray(QUrl url);

    QNetworkAccessManager &m_network;
    QString m_baseUrl;
    int m_transferTimeoutMs = kDefaultTransferTimeoutMs;
};
