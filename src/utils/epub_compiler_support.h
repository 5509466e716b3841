#pragma once

#include "utils/epub_package.h"

#include <QByteArray>
#include <QFile>
#include <QFuture>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Small pieces the compilers share; not for use outside them.
namespace EpubCompilerSupport {

// What a worker hands back after storing a book: its library name and how
// many chapters, pages or pictures it has, for the log line.
struct StoredBook
{
    QString name;
    qsizetype count = 0;
};

// A worker's result or its exception, carried back to the UI thread whole
// (QtConcurrent would wrap foreign exceptions and lose their message).
template<typename R> struct WorkerOutcome
{
    std::exception_ptr error;
    std::optional<R> value;

    R take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

// Starts `job` on Qt's thread pool. Deliberately not a coroutine, and to be
// called in a statement of its own with the future awaited by name: GCC 12
// destroys closure temporaries that live in a co_await expression twice.
template<typename Fn, typename R = std::invoke_result_t<Fn>>
QFuture<WorkerOutcome<R>> startWorker(Fn job)
{
    return QtConcurrent::run([job = std::move(job)]() mutable {
        WorkerOutcome<R> outcome;
        try {
            outcome.value.emplace(job());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
}

// The whole file; throws EpubCompileError naming it, with the file system's
// reason in the English (which exists in English only).
inline QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    const auto unreadable = [&file, &path] {
        return EpubCompileError(
            QStringLiteral("Cannot read the file %1 (%2)").arg(path, file.errorString()),
            QStringLiteral("无法读取文件: %1").arg(path));
    };
    if (!file.open(QIODevice::ReadOnly))
        throw unreadable();
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw unreadable();
    return bytes;
}

// The body of one full-screen picture page; `imageClass` may be empty.
inline QString imagePageBody(const QString &imageClass, const QString &src, int page)
{
    QString img = QStringLiteral("<img ");
    if (!imageClass.isEmpty())
        img += QStringLiteral("class=\"") + EpubText::xmlAttribute(imageClass)
            + QStringLiteral("\" ");
    img += QStringLiteral("src=\"") + EpubText::xmlAttribute(src) + QStringLiteral("\" alt=\"Page ")
        + QString::number(page) + QStringLiteral("\" />");
    return QStringLiteral("<section class=\"image-page\">\n  ") + img
        + QStringLiteral("\n</section>\n");
}

} // namespace EpubCompilerSupport
