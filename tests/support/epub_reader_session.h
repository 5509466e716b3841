#pragma once

// For UI tests only (uses the reader screens and the route stack).

#include "app/app_container.h"
#include "models/book.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "storage/data_repository.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "widgets/navigator.h"

#include <QFileInfo>
#include <QSize>
#include <QTest>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

// A route stack with an empty root page, as the main window has, over a
// container in temporary folders (an in-memory key store, the repository
// open). Books open through the reader router, as from the shelf.
struct EpubReaderSession
{
    TestEnvironment env;
    AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
    Navigator navigator;
    QWidget *root = new QWidget;
    std::vector<std::unique_ptr<QCoro::Task<void>>> openings;
    QSize size;
    // How long open() lets the first page settle once it shows.
    int settleMs = 50;

    // `start` false: the caller prepares the container first (preferences,
    // services) and then calls start().
    explicit EpubReaderSession(const QString &language = QStringLiteral("en"),
                               QSize windowSize = QSize(700, 900), bool start = true)
        : size(windowSize)
    {
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setLocale(language);
        if (start)
            this->start();
    }

    // Opens the repository and shows the route stack.
    void start()
    {
        awaitTask(container.repository().init());
        navigator.replace(root);
        navigator.resize(size);
        navigator.show();
    }

    // A book of the sample corpus, stored under its file's base name.
    Book storedBook(const QString &file)
    {
        Book book;
        book.title = QFileInfo(file).completeBaseName();
        book.format = QStringLiteral("epub");
        book.filePath = TestPaths::corpusBook(file);
        awaitTask(container.repository().saveBook(book));
        return book;
    }

    EpubV3ReaderScreen *screen() const
    {
        return qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen());
    }

    // Opens `book` and returns the reader of type Screen once it is the
    // current screen (null when none came).
    template<class Screen>
    Screen *openScreen(const Book &book, std::optional<QString> cfi = std::nullopt)
    {
        openings.push_back(std::make_unique<QCoro::Task<void>>(
            openBookFrom(root, container, book, std::move(cfi), std::nullopt)));
        Screen *opened = nullptr;
        if (!QTest::qWaitFor(
                [&] { return (opened = qobject_cast<Screen *>(navigator.currentScreen())); },
                TestWait::kLimitMs))
            return nullptr;
        return opened;
    }

    // Opens an EPUB book and returns its reader once it shows pages and no
    // layout runs (null when it does not get there).
    EpubV3ReaderScreen *open(const Book &book, std::optional<QString> cfi = std::nullopt)
    {
        EpubV3ReaderScreen *s = openScreen<EpubV3ReaderScreen>(book, std::move(cfi));
        if (!s)
            return nullptr;
        if (!QTest::qWaitFor(
                [&] {
                    return s->bodyState() == EpubV3ReaderScreen::BodyState::pages
                        && !s->pageWindow().isRebuilding();
                },
                TestWait::kLimitMs))
            return nullptr;
        QTest::qWait(settleMs);
        return s;
    }

    bool close()
    {
        navigator.pop();
        return QTest::qWaitFor([&] { return navigator.currentScreen() == root; }, TestWait::kLimitMs);
    }
};
