/*
 * Checks the sharing helpers on real files, then the dialog built on them. The static helpers copy
 * a file or put a picture on the clipboard and report failure by returning false. The dialog shows
 * its copy button for a picture and hides it for an archive, while the folder button stays usable.
 */
#include "platform/ui/desktop_share_service.h"
#include "providers/locale_notifier.h"
#include "storage/preference_store.h"
#include "support/test_env.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QtTest/QtTest>

class TestDesktopShareService : public QObject
{
    Q_OBJECT

private slots:
    void savesCopiesAndPictures()
    {
        TestEnvironment env;
        const QString picture = env.path(QStringLiteral("poster_1.png"));
        QImage image(40, 30, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(picture));

        // A copy replaces a file already at the target.
        const QString target = env.path(QStringLiteral("copy.png"));
        // The old content is not an image, so reading a 40 by 30 picture back from the target
        // proves that it was replaced. QFile::copy alone refuses to overwrite an existing file.
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        QString error;
        QVERIFY(DesktopShareService::saveCopy(picture, target, &error));
        QCOMPARE(QImage(target).size(), QSize(40, 30));
        // Source and target are the same file here; removing the target first would destroy the
        // only copy.
        QVERIFY(
            DesktopShareService::saveCopy(picture, picture, &error)); // onto itself: nothing to do
        // A missing source has to fail and also fill in the error text.
        QVERIFY(!DesktopShareService::saveCopy(env.path(QStringLiteral("missing.png")),
                                               env.path(QStringLiteral("x.png")), &error));
        QVERIFY(!error.isEmpty());

        QVERIFY(DesktopShareService::copyPictureToClipboard(picture));
        QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(40, 30));
        QVERIFY(
            !DesktopShareService::copyPictureToClipboard(env.path(QStringLiteral("missing.png"))));
    }

    void dialogOffersWhatFitsTheFile()
    {
        TestEnvironment env;
        PreferenceStore preferences(env.preferencesFile());
        LocaleNotifier locale(preferences);
        // The button and status texts are compared literally below, so the language is fixed
        // instead of taken from the system.
        locale.setLocale(QStringLiteral("en"));
        const QString picture = env.path(QStringLiteral("card.png"));
        QImage image(20, 20, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        QVERIFY(image.save(picture));
        ShareDialog withPicture(nullptr, locale, QStringLiteral("Shared from Brindova"), {picture});
        // isVisible() is false for children of a hidden window, so the dialog is shown before its
        // buttons are checked.
        withPicture.show();
        QVERIFY(withPicture.copyButton()->isVisible());
        QCOMPARE(withPicture.saveButton()->text(), QStringLiteral("Save a Copy..."));
        withPicture.copyButton()->click();
        QCOMPARE(withPicture.statusText(), QStringLiteral("Picture copied"));

        // Neither the name nor the content is that of a picture, which is why the copy button must
        // be hidden.
        const QString text = env.path(QStringLiteral("backup.vbk"));
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("zip");
        file.close();
        ShareDialog withArchive(nullptr, locale, QString(), {text});
        withArchive.show();
        QVERIFY(!withArchive.copyButton()->isVisible());
        QVERIFY(withArchive.folderButton()->isEnabled());
        // The done button closes the dialog as accepted, not as cancelled.
        withArchive.doneButton()->click();
        QCOMPARE(withArchive.result(), int(QDialog::Accepted));
    }
};

QTEST_MAIN(TestDesktopShareService)
#include "tst_desktop_share_service.moc"
