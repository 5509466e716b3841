// The remote catalog's replies: every kind of reply body read into its
// records as the client reads it, and the download's file name taken from a
// Content-Disposition header and the card's file name.
#include "fuzz_support.h"

#include "models/remote_epub_catalog_models.h"
#include "services/remote_epub_catalog_client.h"

namespace {

template<typename Read> void readStrictly(const Read &read)
{
    try {
        read();
    } catch (const RemoteEpubCatalogError &) {
    }
}

void checkFileName(const QString &header, const QString &fallback)
{
    const QString name = RemoteEpubCatalogClient::downloadFileName(header, fallback);
    // The name is joined to the temporary folder: it must stay one plain,
    // capped file name there.
    FUZZ_CHECK(name.toUtf8().size() <= RemoteEpubCatalogClient::kMaxFileNameBytes);
    FUZZ_CHECK(name.right(5).compare(QLatin1String(".epub"), Qt::CaseInsensitive) == 0);
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')));
    for (const QChar c : name)
        FUZZ_CHECK(c.category() != QChar::Other_Control);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body = FuzzSupport::bytes(data, size);
    using Client = RemoteEpubCatalogClient;
    readStrictly([&] { RemoteEpubCatalogPage::fromJson(Client::readObjectReply(200, body)); });
    readStrictly([&] { RemoteEpubCatalogFacets::fromJson(Client::readObjectReply(200, body)); });
    readStrictly([&] { RemoteEpubChapter::fromJson(Client::readObjectReply(200, body)); });
    readStrictly([&] {
        RemoteEpubJson::objectsOf<RemoteEpubSuggestion>(Client::readArrayReply(200, body));
    });
    readStrictly(
        [&] { RemoteEpubJson::objectsOf<RemoteEpubTocNode>(Client::readArrayReply(200, body)); });
    readStrictly([&] { Client::readReply(500, body); });

    // The first line as the header, the rest as the card's file name.
    const qsizetype lineEnd = body.indexOf('\n');
    if (lineEnd >= 0 && lineEnd < 4096) {
        checkFileName(QString::fromUtf8(body.left(lineEnd)),
                      QString::fromUtf8(body.mid(lineEnd + 1, 4096)));
    }
    return 0;
}
