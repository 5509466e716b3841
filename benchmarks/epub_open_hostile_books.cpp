/*
 * Builds EPUB files that strain a reader's style matching and picture lookup, and writes one of
 * them to disk. makeHostileBook picks a builder by kind; the builder fills a HostileBook in
 * memory, and writeHostileBook turns that into a zip package. Builders and writer share a folder
 * layout: chapters go under OEBPS/text, so their bodies reach pictures through ../images/ and the
 * writer links sheets through ../styles/. A chapter must name its sheets by the keys of the book's
 * sheet map, as nothing checks that they agree.
 */
#include "epub_open_hostile_books.h"

#include "utils/epub_package.h"
#include "utils/zip_package.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QMap>
#include <QStringList>

#include <algorithm>
#include <cstdio>

namespace {

constexpr qsizetype kLargestSheet = 4 * 1024 * 1024;

// The builders fill this by position, so the order of the fields matters to them. Those that give
// no fourth value get 0 listed pictures.
struct HostileBook
{
    struct Chapter
    {
        // Goes as it stands between the chapter's heading and the end of its body element, so it
        // must already be well-formed XHTML.
        QString body;
        QStringList sheets; // names under styles/
    };
    QString title;
    QList<Chapter> chapters;
    // Keyed by file name and walked in key order (s10.css before s2.css), which is the order the
    // writer stores and numbers the sheets in.
    QMap<QString, QByteArray> sheets;
    // Pictures listed and held besides a.png (images/p0.png, p1.png, ...).
    int listedPictures = 0;
};

// Each name is followed by a space and numbers start at 0: prefix c and count 3 give "c0 c1 c2 ".
QString classNames(const QString &prefix, int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += prefix + QString::number(i) + QLatin1Char(' ');
    return text;
}

QString picture(const QString &classes)
{
    return QStringLiteral("<img class=\"%1\" src=\"../images/a.png\" alt=\"\"/>").arg(classes);
}

const QString &prose()
{
    static const QString text = QStringLiteral(
        "<p>The tide came in over the flats, and the birds went up all at once.</p>");
    return text;
}

HostileBook sheetsBook(int chapterCount)
{
    HostileBook book {QStringLiteral("Hostile sheets"), {}, {}};
    QByteArray sheet = "img";
    const QByteArray end = "{width:1px}";
    // The repeats fill what the start and end of the rule leave: (4,194,304 - 3 - 11) / 2 =
    // 2,097,145 times two bytes, so the sheet is exactly kLargestSheet long. An odd remainder
    // would leave it one byte short.
    sheet += QByteArray(".a").repeated((kLargestSheet - sheet.size() - end.size()) / 2);
    sheet += end;
    for (int i = 1; i <= chapterCount; ++i) {
        const QString name = QStringLiteral("s%1.css").arg(i);
        // The same rule goes under a new name for each chapter, and its selector does match the
        // chapter's one picture, which has class a.
        book.sheets.insert(name, sheet);
        book.chapters.append({prose().repeated(20) + QStringLiteral("<p>")
                                  + picture(QStringLiteral("a")) + QStringLiteral("</p>")
                                  + prose().repeated(20),
                              {name}});
    }
    return book;
}

HostileBook classesBook()
{
    HostileBook book {QStringLiteral("Hostile classes"), {}, {}};
    // The first and the last chapter link a copy of their own.
    const QByteArray sheet = ".c1 { width: 120px } img.c2 { height: 90px } div.c3 img.c4 { "
                             "max-height: 60px }";
    book.sheets.insert(QStringLiteral("s1.css"), sheet);
    book.sheets.insert(QStringLiteral("s4.css"), sheet);
    // c0 to c63999 include c1 and c2, so where the sheet is linked its first two rules match this
    // picture. The third does not, as no div stands above it.
    const QString one
        = QStringLiteral("<p>") + picture(classNames(QStringLiteral("c"), 64000)) + "</p>";
    const QString many = classNames(QStringLiteral("c"), 32000);
    // Here the div has c3 and the picture c4, so with s4.css linked the third rule matches too and
    // caps the 90px height at 60px. Eight blocks with two lists each make 16 lists of 32,000
    // names.
    const QString eight = (QStringLiteral("<div class=\"%1\"><p>").arg(many) + picture(many)
                           + QStringLiteral("</p></div>"))
                              .repeated(8);
    book.chapters.append({prose() + one + prose(), {QStringLiteral("s1.css")}});
    book.chapters.append({prose() + one + prose(), {}});
    book.chapters.append({prose() + eight + prose(), {}});
    book.chapters.append({prose() + eight + prose(), {QStringLiteral("s4.css")}});
    return book;
}

// Rules whose first compound no element matches, walked up from each picture
// through every container, and the last one that sizes it.
HostileBook chainsBook(int chapterCount)
{
    HostileBook book {QStringLiteral("Hostile chains"), {}, {}};
    QByteArray css;
    // b0 to b399 are element names no chapter uses. Matched from the right, such a selector fits
    // the picture and its divs, and fails only when the ancestors run out.
    for (int i = 0; i < 400; ++i)
        css += "b" + QByteArray::number(i) + " div div div div div div div div div div img{width:1px}\n";
    css += "body div div div div div div div div div div img{height:30px}";
    book.sheets.insert(QStringLiteral("chains.css"), css);
    // Each picture has 993 ancestors: html, body, 990 divs and the p. The opening and closing
    // counts must stay equal, or the chapter is no longer well-formed.
    const QString body = QStringLiteral("<div>").repeated(990) + QStringLiteral("<p>")
        + picture(QStringLiteral("a")).repeated(3) + QStringLiteral("</p>")
        + QStringLiteral("</div>").repeated(990);
    for (int i = 0; i < chapterCount; ++i)
        book.chapters.append({prose() + body + prose(), {QStringLiteral("chains.css")}});
    return book;
}

// Rules of 32 classes found under the picture's first one, each failing only
// at its last class: every one read to its end for every picture.
HostileBook compoundsBook(int chapterCount)
{
    HostileBook book {QStringLiteral("Hostile compounds"), {}, {}};
    QByteArray common;
    for (int c = 0; c < 31; ++c)
        common += ".a" + QByteArray::number(c);
    QByteArray css = "img.a0{width:50%}\n";
    // z0 to z5999 are on no picture, so none of these 6,000 rules applies and img.a0 alone sets
    // the width.
    for (int i = 0; i < 6000; ++i)
        css += common + ".z" + QByteArray::number(i) + "{width:1px}\n";
    book.sheets.insert(QStringLiteral("compounds.css"), css);
    // trimmed() drops the space classNames leaves at the end. 100 pictures in each of 20
    // paragraphs make 2,000 a chapter, and against 6,000 rules 12 million tries.
    const QString pictures = picture(classNames(QStringLiteral("a"), 31).trimmed()).repeated(100);
    QString body;
    for (int p = 0; p < 20; ++p)
        body += QStringLiteral("<p>") + pictures + QStringLiteral("</p>");
    for (int i = 0; i < chapterCount; ++i)
        book.chapters.append({prose() + body + prose(), {QStringLiteral("compounds.css")}});
    return book;
}

// Three sheets each holding about as much as a chapter may, so that the book
// keeps two of them at most; the chapters link them in turn.
HostileBook rotationBook(int chapterCount)
{
    HostileBook book {QStringLiteral("Hostile rotation"), {}, {}};
    for (int k = 0; k < 3; ++k) {
        QByteArray css;
        for (int i = 0;; ++i) {
            const QByteArray rule = ".r" + QByteArray::number(k) + "x" + QByteArray::number(i)
                + "{width:" + QByteArray::number(i % 90 + 10) + "px}\n";
            // The loop's only way out. Testing before the rule is added makes the sheet end on a
            // whole rule within the limit; at 18 to 23 bytes a rule, that is more than 180,000
            // rules.
            if (css.size() + rule.size() > kLargestSheet)
                break;
            css += rule;
        }
        book.sheets.insert(QStringLiteral("r%1.css").arg(k), css);
    }
    for (int i = 0; i < chapterCount; ++i) {
        // Chapter index 4 gives k = 1: it links r1.css, and its picture has class r1x4, which that
        // sheet sets to 4 % 90 + 10 = 14px. The class has a rule only while the index is below the
        // number of rules in the sheet.
        const int k = i % 3;
        book.chapters.append({prose().repeated(5) + QStringLiteral("<p>")
                                  + picture(QStringLiteral("r%1x%2").arg(k).arg(i))
                                  + QStringLiteral("</p>") + prose().repeated(5),
                              {QStringLiteral("r%1.css").arg(k)}});
    }
    return book;
}

// One paragraph of words with a picture missing from the book after each
// word: every picture stands in a line, as a small placeholder.
HostileBook inlinePicturesBook(int pictureCount)
{
    HostileBook book {QStringLiteral("Hostile in-line pictures"), {}, {}};
    QString body = prose() + QStringLiteral("<p>");
    for (int i = 0; i < pictureCount; ++i)
        body += QStringLiteral("word <img src=\"missing-%1.png\"/> ").arg(i);
    // The closing word gives the last picture text on both sides, like the others.
    body += QStringLiteral("word</p>") + prose();
    book.chapters.append({body, {}});
    return book;
}

// Chapters each naming pictures of their own that the manifest does not
// list, in a book whose manifest lists as many other pictures: every name
// looked up in the whole manifest and found nowhere.
HostileBook unlistedBook(int chapterCount)
{
    constexpr int kPictures = 20000;
    // The fourth value makes the writer add p0.png to p19999.png. The chapters ask for names such
    // as u1_0.png, so the two sets never meet.
    HostileBook book {QStringLiteral("Hostile unlisted pictures"), {}, {}, kPictures};
    for (int c = 0; c < chapterCount; ++c) {
        QString body = QStringLiteral("<p>");
        for (int i = 0; i < kPictures; ++i)
            body += QStringLiteral("<img src=\"../images/u%1_%2.png\" alt=\"\"/>").arg(c).arg(i);
        book.chapters.append({prose() + body + QStringLiteral("</p>") + prose(), {}});
    }
    return book;
}

int writeHostileBook(const HostileBook &book, const QString &out)
{
    QByteArray png;
    {
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    ZipPackageWriter zip(out);
    using Compression = ZipPackageWriter::Compression;
    // EPUB wants mimetype as the first entry, uncompressed, so nothing may be added before it.
    zip.addBytes(QStringLiteral("mimetype"), QByteArray(EpubPackage::kMimetype),
                 Compression::Stored);
    zip.addBytes(QStringLiteral("META-INF/container.xml"), EpubPackage::containerXml().toUtf8(),
                 Compression::Deflated);
    QStringList manifest {EpubPackage::navManifestLine(),
                          QStringLiteral("<item id=\"picture\" href=\"images/a.png\" "
                                         "media-type=\"image/png\"/>")};
    zip.addBytes(QStringLiteral("OEBPS/images/a.png"), png, Compression::Stored);
    for (int i = 0; i < book.listedPictures; ++i) {
        manifest << QStringLiteral("<item id=\"listed_%1\" href=\"images/p%1.png\" "
                                   "media-type=\"image/png\"/>")
                        .arg(i);
        zip.addBytes(QStringLiteral("OEBPS/images/p%1.png").arg(i), png, Compression::Stored);
    }
    int sheetNumber = 0;
    for (auto it = book.sheets.constBegin(); it != book.sheets.constEnd(); ++it) {
        manifest << QStringLiteral("<item id=\"css_%1\" href=\"styles/%2\" media-type=\"text/css\"/>")
                        .arg(++sheetNumber)
                        .arg(it.key());
        zip.addBytes(QStringLiteral("OEBPS/styles/") + it.key(), it.value(), Compression::Deflated);
    }
    QStringList spine, nav;
    for (int number = 1; number <= book.chapters.size(); ++number) {
        const HostileBook::Chapter &chapter = book.chapters.at(number - 1);
        const QString title = QStringLiteral("Chapter %1").arg(number);
        QString head = QStringLiteral("<head><meta charset=\"utf-8\"/><title>") + title
            + QStringLiteral("</title>");
        for (const QString &sheet : chapter.sheets)
            head += QStringLiteral(
                        "<link rel=\"stylesheet\" type=\"text/css\" href=\"../styles/%1\"/>")
                        .arg(sheet);
        head += QStringLiteral("</head>");
        const QByteArray document
            = (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
                              "<html xmlns=\"http://www.w3.org/1999/xhtml\">")
               + head + QStringLiteral("<body><h1>") + title + QStringLiteral("</h1>")
               + chapter.body + QStringLiteral("</body></html>\n"))
                  .toUtf8();
        const QString fileName = QStringLiteral("text/") + EpubPackage::chapterFileName(number);
        manifest << EpubPackage::chapterManifestLine(number, fileName);
        spine << EpubPackage::spineLine(number);
        nav << EpubPackage::navLine(fileName, title);
        zip.addBytes(QStringLiteral("OEBPS/") + fileName, document, Compression::Deflated);
    }
    zip.addBytes(QStringLiteral("OEBPS/nav.xhtml"), EpubPackage::buildNavXhtml(nav).toUtf8(),
                 Compression::Deflated);
    // The modified time and the identifier come from the clock, so two runs of one kind do not
    // give identical files.
    zip.addBytes(QStringLiteral("OEBPS/content.opf"),
                 EpubPackage::buildContentOpf(
                     QStringLiteral("bench"), manifest,
                     EpubPackage::formatEpubModified(QDateTime::currentDateTimeUtc()),
                     EpubPackage::publicationIdentifier(EpubPackage::currentMicrosSinceEpoch()),
                     spine, book.title)
                     .toUtf8(),
                 Compression::Deflated);
    // Closed before the size is read below, so that the figure covers the finished file.
    zip.close();
    std::printf("%s: %lld chapters, %lld bytes of EPUB\n", qPrintable(out),
                qlonglong(book.chapters.size()), qlonglong(QFileInfo(out).size()));
    return 0;
}

} // namespace

// Gives 1 for an unknown kind, before anything is written, and 2 when the package cannot be
// written.
int makeHostileBook(const QString &kind, const QString &out, int chapterCount)
{
    // Negative counts fall back to the kind's own as well. hostile-classes takes no count: its
    // four chapters are fixed.
    const auto count = [chapterCount](int otherwise) {
        return chapterCount > 0 ? chapterCount : otherwise;
    };
    HostileBook book;
    if (kind == u"hostile-sheets") {
        book = sheetsBook(count(30));
    } else if (kind == u"hostile-classes") {
        book = classesBook();
    } else if (kind == u"hostile-chains") {
        book = chainsBook(count(200));
    } else if (kind == u"hostile-compounds") {
        book = compoundsBook(count(4));
    } else if (kind == u"hostile-rotation") {
        book = rotationBook(count(600));
    } else if (kind == u"hostile-inline-pictures") {
        book = inlinePicturesBook(count(200000));
    } else if (kind == u"hostile-unlisted") {
        book = unlistedBook(count(2));
    } else {
        std::fprintf(stderr,
                     "Unknown kind %s: hostile-sheets, hostile-classes, hostile-chains, "
                     "hostile-compounds, hostile-rotation, hostile-inline-pictures or "
                     "hostile-unlisted\n",
                     qPrintable(kind));
        return 1;
    }
    try {
        return writeHostileBook(book, out);
    } catch (const ZipPackageError &error) {
        std::fprintf(stderr, "Cannot write %s: %s\n", qPrintable(out), qPrintable(error.message()));
        return 2;
    }
}
