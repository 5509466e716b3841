/*
 * Draws the application window with an open bottom sheet and a snackbar, once for each theme style
 * in English and Chinese, and compares sampled pixels with the active theme's colours. Style and
 * language are set in the container before the window is built from it, then the widgets are
 * opened over the window and all of it is grabbed as one image. When a screenshot directory is
 * given, the image is saved, along with pictures of a confirm and a progress dialog.
 */
#include "app/app_container.h"
#include "platform/system_color_scheme.h"
#include "screens/brindova_app.h"
#include "support/test_env.h"
#include "theme/tonal_palette.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Lets the enum be stored in a test data column, which needs it registered as a Qt meta type.
Q_DECLARE_METATYPE(AppThemeStyle)

namespace {

// Builds a small form with a title, a field and two buttons. Everything ends up owned by the
// returned widget, which has no parent itself.
QWidget *sheetContent(const AppLocalizations &l10n)
{
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 4, 24, 24);
    layout->setSpacing(12);
    auto *title = new QLabel(l10n.pick(u"New tag", u"新建标签"), content);
    title->setProperty("role", QStringLiteral("title"));
    layout->addWidget(title);
    auto *field = new QLineEdit(content);
    field->setPlaceholderText(l10n.pick(u"Tag name", u"标签名称"));
    layout->addWidget(field);
    auto *buttons = new QHBoxLayout;
    // The stretch takes the spare width and pushes both buttons to the right.
    buttons->addStretch(1);
    auto *cancel = new QPushButton(l10n.pick(u"Cancel", u"取消"), content);
    cancel->setProperty("variant", QStringLiteral("text"));
    auto *save = new QPushButton(l10n.pick(u"Save", u"保存"), content);
    // The test finds the button by this name, since its text changes with the language.
    save->setObjectName(QStringLiteral("SaveButton"));
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    return content;
}

} // namespace

// The shared kit drawn in every style: the colours it shows come from the
// active theme, and the screenshots (BRINDOVA_SCREENSHOT_DIR) are for looking.
class TestKitInThemes : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, after QTEST_MAIN has created the application object and before any window is
    // built.
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void kitFollowsTheTheme_data()
    {
        QTest::addColumn<AppThemeStyle>("style");
        QTest::addColumn<QString>("language");
        // Two rows for each style, named by style and language, as in "name-en" and "name-zh".
        for (AppThemeStyle style : AppThemeStyles::all) {
            for (const char *lang : {"en", "zh"}) {
                QTest::addRow("%s-%s", qPrintable(AppThemeStyles::name(style)), lang)
                    << style << QString::fromLatin1(lang);
            }
        }
    }

    void kitFollowsTheTheme()
    {
        QFETCH(AppThemeStyle, style);
        QFETCH(QString, language);
        // Declared first so that it is destroyed last: the container uses its paths, and the
        // window uses the container.
        TestEnvironment env;
        AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
        // Scheme, language and style are fixed before the window exists, so the row and not the
        // machine's settings decides what is drawn.
        container.systemColorScheme().setOverride(false);
        container.locale().setLocale(language);
        container.appTheme().setStyle(style);
        BrindovaApp app(container, false);
        app.resize(1200, 800);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        const AppThemeData &theme = ActiveTheme::data();
        // Without this check the colours below could match while another style was active, as they
        // are read from the same theme data.
        QCOMPARE(theme.style, style);

        const AppLocalizations &l10n = container.l10n();
        BottomSheet *sheet = BottomSheet::open(&app, sheetContent(l10n));
        // The Save button moves with the panel, so its position is valid for sampling only once
        // the panel rests.
        QTRY_COMPARE(sheet->panel()->geometry(), sheet->panelGeometry());
        // The action has a label but an empty handler; it is drawn here and never clicked.
        Snackbar *bar = Snackbar::show(&app, l10n.pick(u"Book imported", u"已导入书籍"),
                                       SnackbarAction {l10n.pick(u"Open", u"打开"), {}});
        // Lets the event loop lay out and paint the bar before the grab.
        QTest::qWait(30);

        const QImage shot = app.grab().toImage();
        auto *save = sheet->findChild<QPushButton *>(QStringLiteral("SaveButton"));
        QVERIFY(save);
        // Six pixels in from the left at mid height avoids both the label and the rounded corners.
        // Widget coordinates index the image directly, which holds at a device pixel ratio of 1.
        const QPoint inSave = save->mapTo(&app, QPoint(6, save->height() / 2));
        QCOMPARE(shot.pixelColor(inSave), theme.scheme.primary);
        const QPoint inBar = bar->mapTo(&app, QPoint(4, bar->height() / 2));
        QCOMPARE(shot.pixelColor(inBar), theme.scheme.inverseSurface);
        // The backdrop dims the page behind the sheet.
        const QColor dimmed = shot.pixelColor(app.width() - 5, 100);
        // Only lightness is compared, so the check needs no exact blend. The point is 5 pixels
        // from the right edge, beside the centred panel.
        QVERIFY(ColorMath::lstar(dimmed) < ColorMath::lstar(theme.appBarBackground));

        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            // Style and language together keep the rows from overwriting each other's pictures.
            const QString tag = AppThemeStyles::name(style) + QLatin1Char('_') + language;
            QVERIFY(shot.save(QStringLiteral("%1/kit_%2.png").arg(dir, tag)));

            ConfirmDialogOptions options;
            options.title = l10n.pick(u"Delete this note?", u"删除这条笔记？");
            options.message = l10n.pick(u"The note and its tags are removed for good.",
                                        u"笔记及其标签将被永久删除。");
            options.confirmLabel = l10n.pick(u"Delete", u"删除");
            options.destructive = true;
            // Built directly on the stack because no answer is awaited. It is destroyed at the end
            // of this block, before its parent window.
            ConfirmDialog confirm(&app, options, true);
            confirm.show();
            QVERIFY(QTest::qWaitForWindowExposed(&confirm));
            QVERIFY(confirm.grab().save(QStringLiteral("%1/confirm_%2.png").arg(dir, tag)));

            BlockingProgressDialog *progress = BlockingProgressDialog::open(
                &app, l10n.pick(u"Converting to EPUB…", u"正在转换为 EPUB…"));
            progress->setProgress(65);
            QVERIFY(QTest::qWaitForWindowExposed(progress));
            QVERIFY(progress->grab().save(QStringLiteral("%1/progress_%2.png").arg(dir, tag)));
            // The dialog cannot be dismissed by the user, so the test has to end it.
            progress->finish();
        }
        sheet->pop();
    }
};

QTEST_MAIN(TestKitInThemes)
#include "tst_kit_in_themes.moc"
