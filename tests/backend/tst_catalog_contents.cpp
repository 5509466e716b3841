// A catalog book's table of contents as the service sends it: targets inside
// the book are written from the package's folder, and addresses outside it
// (a web page, a server of its own, mail) come out exactly as the book wrote
// them, whether the book has a navigation document or only an NCX.
#include "backend_test_base.h"
#include "support/epub_fixture.h"
#include "support/test_wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QUrlQuery>

#include <functional>
#include <memory>

namespace {

// One entry of a book's contents as plain text; bookWithContents() escapes the address when it
// puts it into markup.
struct Target
{
    QString title;
    QString href;
};

// The targets every book lists, each as written in its contents, with the
// one the service is expected to send ("-": none).
const QList<std::pair<Target, QString>> &listedTargets()
{
    // The order counts: entries are written to the book in this order and the answer is compared
    // in it. A row added here reaches both books and the expected list. The first row is the one
    // that must change: seen from OEBPS/toc/, "../text/c0.xhtml#top" is OEBPS/text/c0.xhtml, which
    // from the package's folder OEBPS/ reads "text/c0.xhtml#top".
    static const QList<std::pair<Target, QString>> targets {
        {{QStringLiteral("Start"), QStringLiteral("../text/c0.xhtml#top")},
         QStringLiteral("text/c0.xhtml#top")},
        {{QStringLiteral("Web"), QStringLiteral("http://example.org/x")},
         QStringLiteral("http://example.org/x")},
        {{QStringLiteral("Secure"), QStringLiteral("https://example.org/a/b%20c?d=e#f")},
         QStringLiteral("https://example.org/a/b%20c?d=e#f")},
        {{QStringLiteral("Server"), QStringLiteral("//host/x")}, QStringLiteral("//host/x")},
        {{QStringLiteral("Mail"), QStringLiteral("mailto:reader@example.org")},
         QStringLiteral("mailto:reader@example.org")},
        {{QStringLiteral("Script"), QStringLiteral("javascript:alert(1)")}, QStringLiteral("-")},
    };
    return targets;
}

// Builds one EPUB in memory whose only table of contents is the NCX or the navigation document, so
// an answer cannot come from the other kind. The title goes into the markup unescaped and so must
// hold no XML special characters.
QByteArray bookWithContents(const QString &title, bool ncxOnly)
{
    const QString metadata
        = QStringLiteral("<dc:title>%1</dc:title><dc:language>en</dc:language>").arg(title);
    QString manifest = QStringLiteral("<item id=\"c0\" href=\"text/c0.xhtml\" "
                                      "media-type=\"application/xhtml+xml\"/>");
    QString entries;
    int order = 0;
    for (const auto &[target, expected] : listedTargets()) {
        Q_UNUSED(expected);
        ++order;
        // The number is filled in first, at both %1; title and address then go in together in a
        // single pass. That keeps the "%20" in the Secure address from being taken for a place
        // marker by a later arg().
        entries += ncxOnly
            ? QStringLiteral("<navPoint id=\"p%1\" playOrder=\"%1\"><navLabel><text>%2</text>"
                             "</navLabel><content src=\"%3\"/></navPoint>")
                  .arg(order)
                  .arg(target.title, target.href.toHtmlEscaped())
            : QStringLiteral("<li><a href=\"%1\">%2</a></li>")
                  .arg(target.href.toHtmlEscaped(), target.title);
    }
    // Assigned anew in both branches, once the manifest it is built from is complete.
    EpubFixture epub = EpubFixture::package(QStringLiteral("OEBPS/content.opf"), QString());
    if (ncxOnly) {
        // The contents lie in toc/, beside text/, so an address copied unchanged from them would
        // not be right from the package's folder.
        manifest += QStringLiteral("<item id=\"ncx\" href=\"toc/toc.ncx\" "
                                   "media-type=\"application/x-dtbncx+xml\"/>");
        // The spine's toc attribute has to name the manifest id of the NCX item, "ncx".
        epub = EpubFixture::package(QStringLiteral("OEBPS/content.opf"),
                                    EpubFixture::opf(metadata, manifest,
                                                     QStringLiteral("<itemref idref=\"c0\"/>"),
                                                     QStringLiteral(" toc=\"ncx\"")));
        epub.add(QStringLiteral("OEBPS/toc/toc.ncx"),
                 QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" "
                                "version=\"2005-1\"><head/><docTitle><text>%1</text></docTitle>"
                                "<navMap>%2</navMap></ncx>\n")
                     .arg(title, entries));
    } else {
        manifest += QStringLiteral("<item id=\"nav\" href=\"toc/nav.xhtml\" "
                                   "media-type=\"application/xhtml+xml\" properties=\"nav\"/>");
        epub = EpubFixture::package(
            QStringLiteral("OEBPS/content.opf"),
            EpubFixture::opf(metadata, manifest, QStringLiteral("<itemref idref=\"c0\"/>")));
        epub.add(QStringLiteral("OEBPS/toc/nav.xhtml"),
                 EpubFixture::xhtml(
                     QStringLiteral("<nav epub:type=\"toc\"><ol>%1</ol></nav>").arg(entries)));
    }
    epub.add(QStringLiteral("OEBPS/text/c0.xhtml"),
             EpubFixture::xhtml(QStringLiteral("<h1 id=\"top\">Start</h1><p>Some text.</p>")));
    return epub.toBytes();
}

} // namespace

class TestBackendCatalogContents : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void addressesOutsideTheBookAreKeptAsWritten_data();
    void addressesOutsideTheBookAreKeptAsWritten();

private:
    // Declared before m_service, so it is destroyed after it and the catalog's folder outlasts the
    // process object.
    QTemporaryDir m_folder;
    std::unique_ptr<BackendProcess> m_service;
    QNetworkAccessManager m_network;
};

// Writes both books before the service starts on their folder; both rows then share that one
// service. A failure here keeps the rows from running.
void TestBackendCatalogContents::initTestCase()
{
    QVERIFY(m_folder.isValid());
    // Each name serves as file name and as dc:title, and the data rows repeat it to ask for the
    // book, so the strings must stay the same in both places.
    for (const auto &[name, ncxOnly] :
         {std::pair {QStringLiteral("Contents In A Navigation Document"), false},
          std::pair {QStringLiteral("Contents In An NCX"), true}}) {
        QFile file(m_folder.filePath(name + QStringLiteral(".epub")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(bookWithContents(name, ncxOnly)) > 0);
    }
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    QVERIFY2(m_service->start({}, {QStringLiteral("--catalog"), m_folder.path()}),
             qPrintable(m_service->lastError()));
}

void TestBackendCatalogContents::addressesOutsideTheBookAreKeptAsWritten_data()
{
    QTest::addColumn<QString>("book");
    QTest::newRow("navigation document") << QStringLiteral("Contents In A Navigation Document");
    QTest::newRow("NCX") << QStringLiteral("Contents In An NCX");
}

// Flattens the tree the service answers into "title href" lines, parents before children, and
// compares them with the listed targets; nesting itself is not checked.
void TestBackendCatalogContents::addressesOutsideTheBookAreKeptAsWritten()
{
    QFETCH(QString, book);
    QUrl url(QStringLiteral("http://127.0.0.1:%1/api/book/toc").arg(m_service->port()));
    QUrlQuery query;
    // Encoded beforehand because QUrlQuery takes its items in encoded form: "Contents In An NCX"
    // is sent as "Contents%20In%20An%20NCX".
    query.addQueryItem(QStringLiteral("b"), QString::fromUtf8(QUrl::toPercentEncoding(book)));
    url.setQuery(query);
    QNetworkReply *reply = m_network.get(QNetworkRequest(url));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(reply->isFinished() || finished.wait(TestWait::kLimitMs));
    // Deletion waits for the event loop, so the reply can still be read below, and it is released
    // even if a check there returns early.
    reply->deleteLater();
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QStringList sent;
    // A std::function, since a lambda held by auto could not call itself by name.
    const std::function<void(const QJsonArray &)> collect = [&](const QJsonArray &nodes) {
        for (const QJsonValue &value : nodes) {
            const QJsonObject node = value.toObject();
            // An href that is missing or not a string becomes "-", so the Script entry has to read
            // "Script -"; an empty href would not match.
            sent << node.value(QStringLiteral("title")).toString() + QLatin1Char(' ')
                    + node.value(QStringLiteral("href")).toString(QStringLiteral("-"));
            // A node without children gives an empty array, which ends the recursion.
            collect(node.value(QStringLiteral("children")).toArray());
        }
    };
    // A body that is not a JSON array leaves the list empty and fails the comparison.
    collect(QJsonDocument::fromJson(reply->readAll()).array());
    QStringList expected;
    for (const auto &[target, href] : listedTargets())
        expected << target.title + QLatin1Char(' ') + href;
    QCOMPARE(sent, expected);
}

QTEST_GUILESS_MAIN(TestBackendCatalogContents)
#include "tst_catalog_contents.moc"
