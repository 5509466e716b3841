#pragma once

#include "app/app_container.h"
#include "models/book.h"
#include "platform/image_picker.h"
#include "support/test_env.h"

#include <QSize>
#include <QString>
#include <QStringList>

// Files and a picker for the PDF and image reader tests. Need a
// QGuiApplication.
namespace ReaderFixtures {

// Writes a PDF of `pages` A5 pages, each with "Page N" on it, to `path`.
void writePdf(const QString &path, int pages);

// Draws a picture with `number` on a colour of its own and saves it as
// dir/name (format from the suffix); returns its absolute path.
QString drawImage(const QString &dir, const QString &name, int number,
                  QSize size = QSize(300, 400));

// A PDF of `pages` pages written as `fileName` into the library folder and
// stored as the book "Paper".
Book storedPdf(AppContainer &container, const QString &fileName, int pages);

// A gallery "Trip" of pictures drawn into env's "pictures" folder, one per
// name (numbered from 1), copied into the library and stored.
Book storedGallery(AppContainer &container, TestEnvironment &env, const QStringList &names);

// A container over temporary folders for one test case: English texts,
// an in-memory key store and the repository open.
class Session
{
public:
    Session();

    TestEnvironment &env() { return m_env; }
    AppContainer &container() { return m_container; }
    Book storedBook(qint64 id);

private:
    TestEnvironment m_env;
    AppContainer m_container;
};

} // namespace ReaderFixtures

// Answers at once with what the test put in; counts the calls.
class FakeImagePicker final : public ImagePicker
{
public:
    bool camera = false;
    QStringList files;
    std::optional<QString> photo;
    int fileCalls = 0;
    int cameraCalls = 0;

    bool hasCamera() const override { return camera; }
    QCoro::Task<QStringList> pickImages(QWidget *) override
    {
        ++fileCalls;
        QStringList picked = files; // kept for the next call
        co_return picked;
    }
    QCoro::Task<std::optional<QString>> takePhoto(QWidget *) override
    {
        ++cameraCalls;
        std::optional<QString> taken = photo;
        co_return taken;
    }
};
