#pragma once

#include "services/incoming_file_handler.h"

#include "widgets/text_prompt_dialog.h"

#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>

class AppContainer;
class BlockingProgressDialog;
class LibraryScreen;
class QLineEdit;

// The password question of an encrypted backup. Exposed for tests.
class RestorePasswordDialog : public TextPromptDialog
{
    Q_OBJECT
public:
    RestorePasswordDialog(QWidget *parent, const AppContainer &container, bool wrongPassword);

    QLineEdit *passwordField() const { return field(); }
};

// The dialogs, notices, list reload and reader of files opened with the
// program, over the Library tab. Dialogs and the busy indicator are modal
// over the shelf's window; the image-mode question is the shelf's own.
class IncomingFilePrompts : public IncomingFileUi
{
public:
    // The Library tab's screen, or null while there is none.
    using ShelfFinder = std::function<LibraryScreen *()>;

    IncomingFilePrompts(AppContainer &container, ShelfFinder findShelf);
    ~IncomingFilePrompts() override;

    // The Library tab of the main tab screen inside `window`.
    static ShelfFinder libraryTabOf(QWidget *window);

    bool isMounted() const override;
    QCoro::Task<bool> confirmRestore(QString path) override;
    QCoro::Task<std::optional<QString>> askRestorePassword(QString path,
                                                           bool wrongPassword) override;
    QCoro::Task<std::optional<bool>> askImageImportMode() override;
    void showBusy() override;
    void hideBusy() override;
    void showMessage(const QString &text) override;
    QCoro::Task<void> reloadShelf() override;
    QCoro::Task<void> openBook(Book book) override;

private:
    AppContainer &m_container;
    ShelfFinder m_findShelf;
    QPointer<BlockingProgressDialog> m_busy;
    // Books whose reader is being opened (or is open) from here; shared
    // with the openings, which may end after this has gone.
    std::shared_ptr<QSet<qint64>> m_opening = std::make_shared<QSet<qint64>>();
};
