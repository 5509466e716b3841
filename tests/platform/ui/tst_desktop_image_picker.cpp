/*
 * Drives the file picker and the image source dialog as a user would and checks that the awaiting
 * coroutine gets its answer. Each test starts a coroutine that opens a dialog, finds that dialog
 * among the parent's children, closes it, and then lets the event loop run until the result
 * arrives.
 */
#include "l10n/app_localizations.h"
#include "platform/ui/desktop_image_picker.h"
#include "providers/locale_notifier.h"
#include "storage/preference_store.h"
#include "support/test_env.h"
#include "widgets/image_source_dialog.h"

#include <QFileDialog>
#include <QImage>
#include <QPushButton>
#include <QtTest/QtTest>

namespace {

// Polls up to 100 times with 20 ms between tries, about two seconds, and returns null if nothing
// shows up. The wait runs the event loop, which a dialog opened from a coroutine may need before
// it is visible.
template<typename T>
T *waitForVisible(QWidget *root)
{
    for (int i = 0; i < 100; ++i) {
        for (T *widget : root->findChildren<T *>())
            if (widget->isVisible())
                return widget;
        QTest::qWait(20);
    }
    return nullptr;
}

} // namespace

// The picker's dialogs answer their awaiting caller, whichever way they close.
class TestDesktopImagePicker : public QObject
{
    Q_OBJECT

private slots:
    void fileDialogAnswers()
    {
        TestEnvironment env;
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        const QString path = env.path(QStringLiteral("one.png"));
        QVERIFY(image.save(path));
        PreferenceStore preferences(env.preferencesFile());
        LocaleNotifier locale(preferences);
        DesktopImagePicker picker(locale);
        QWidget parent;
        parent.show();

        for (const bool accept : {true, false}) {
            // The optional tells "not answered yet" from a cancelled dialog, which answers with an
            // empty list.
            std::optional<QStringList> picked;
            auto run = [&]() -> QCoro::Task<void> { picked = co_await picker.pickImages(&parent); };
            // The coroutine runs up to its first suspension and then returns here, so the test can
            // work the dialog while the caller is still waiting.
            run();
            auto *dialog = waitForVisible<QFileDialog>(&parent);
            QVERIFY(dialog);
            if (accept) {
                dialog->selectFile(path);
                // accept() is protected in QFileDialog, so it is reached by name as a slot.
                QMetaObject::invokeMethod(dialog, "accept");
            } else {
                dialog->reject();
            }
            QTRY_VERIFY(picked.has_value());
            QCOMPARE(*picked, accept ? QStringList{path} : QStringList{});
            // The closed dialog must be gone before the next round, or the search could find it
            // instead of the new one.
            QTRY_VERIFY(parent.findChildren<QFileDialog *>().isEmpty());
        }
    }

    void sourceDialogAnswers()
    {
        const AppLocalizationsEn l10n;
        QWidget parent;
        parent.show();
        // A separate flag marks the end of the wait, because source is empty both before an answer
        // and after an empty one.
        bool done = false;
        std::optional<ImageSourceDialog::Source> source;
        auto run = [&]() -> QCoro::Task<void> {
            source = co_await ImageSourceDialog::ask(&parent, l10n, QStringLiteral("Pick"), false);
            done = true;
        };
        run();
        auto *dialog = waitForVisible<ImageSourceDialog>(&parent);
        QVERIFY(dialog);
        QVERIFY(!dialog->cameraButton()->isVisible()); // no camera offered
        dialog->filesButton()->click();
        QTRY_VERIFY(done);
        QCOMPARE(source, std::optional(ImageSourceDialog::Source::files));
    }
};

QTEST_MAIN(TestDesktopImagePicker)
#include "tst_desktop_image_picker.moc"
