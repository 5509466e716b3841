/*
 * Makes numbered PDFs and pictures, stores them as books, and sets up an app container for reader
 * tests. The stored... helpers first put the files in the library, then save a book that refers to
 * them and wait for the save. Each page or picture shows its own number, so a test can tell which
 * one is on screen.
 */
#include "support/reader_fixtures.h"

#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"

#include "storage/data_repository.h"
#include "utils/storage_helper.h"

#include <QColor>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace ReaderFixtures {

void writePdf(const QString &path, int pages)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A5));
    // At 72 dots per inch one painter unit is one point, so the rectangles below are measured
    // against an A5 page of about 420 by 595.
    writer.setResolution(72);
    QPainter painter(&writer);
    QFont font = painter.font();
    font.setPixelSize(48);
    painter.setFont(font);
    for (int page = 1; page <= pages; ++page) {
        // The writer begins with a page open, so three pages need two calls.
        if (page > 1)
            writer.newPage();
        painter.drawRect(QRect(20, 20, 380, 550));
        painter.drawText(QRect(20, 20, 380, 300), Qt::AlignCenter,
                         QStringLiteral("Page %1").arg(page));
    }
    painter.end();
}

QString drawImage(const QString &dir, const QString &name, int number, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    // Steps the hue by 47 and wraps it below 360, as fromHsv requires: picture 1 gets 47, picture
    // 8 gets 376 - 360 = 16.
    image.fill(QColor::fromHsv((number * 47) % 360, 120, 220));
    QPainter painter(&image);
    QFont font = painter.font();
    font.setPixelSize(96);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, QString::number(number));
    painter.end();
    const QString path = dir + QLatin1Char('/') + name;
    image.save(path);
    return path;
}

Book storedPdf(AppContainer &container, const QString &fileName, int pages)
{
    writePdf(StorageHelper::getLibraryPath() + QLatin1Char('/') + fileName, pages);
    Book book;
    book.title = QStringLiteral("Paper");
    book.format = QStringLiteral("pdf");
    book.filePath = fileName;
    awaitTask(container.repository().saveBook(book));
    return book;
}

Book storedGallery(AppContainer &container, TestEnvironment &env, const QStringList &names)
{
    const QString dir = env.path(QStringLiteral("pictures"));
    QDir().mkpath(dir);
    Book book;
    book.title = QStringLiteral("Trip");
    book.format = QStringLiteral("gallery");
    // Pictures are numbered from 1 in the order of `names`, and the book keeps the paths that the
    // copying returns, not those of the drawn originals.
    for (int i = 0; i < names.size(); ++i)
        book.filePaths.append(
            StorageHelper::copyToSandboxSync(drawImage(dir, names.at(i), i + 1)));
    // The first picture stands for the whole book; without names this is an empty string.
    book.filePath = book.filePaths.value(0);
    awaitTask(container.repository().saveBook(book));
    return book;
}

Session::Session()
    : m_container(AppContainer::Options {m_env.documentsDir(), m_env.preferencesFile()})
{
    m_container.locale().setSystemLanguages({QStringLiteral("en-US")});
    // Keeps the session's keys in memory, away from the desktop's keyring.
    m_container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
    awaitTask(m_container.repository().init());
}

Book Session::storedBook(qint64 id)
{
    // The id must be that of a stored book, since the result is dereferenced.
    return *awaitTask(m_container.repository().getBookById(id));
}

} // namespace ReaderFixtures
