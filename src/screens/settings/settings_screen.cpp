/*
 * Builds the scrolling settings page and keeps its texts in step with the language, the session,
 * the theme and the default model. The constructor creates the tiles without titles, connects the
 * notifiers and then has retranslate fill in the texts, which works only once the developer
 * section's tiles exist too. A language change runs retranslate, which also calls the three
 * refresh methods, while a change of account, theme or model runs its own refresh. Taps open a
 * sheet, a dialog or another screen, or start a flow. The version and the stored developer
 * settings arrive through the event loop after construction.
 */
#include "screens/settings/settings_screen.h"

#include "app/app_container.h"
#include "platform/host_info.h"
#include "providers/auth_provider.h"
#include "providers/pemmo_model_notifier.h"
#include "screens/settings/auto_scan_settings_screen.h"
#include "screens/settings/feedback_screen.h"
#include "screens/settings/settings_widgets.h"
#include "screens/settings/theme_style_screen.h"
#include "services/reader_engine_prefs.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/theme_picker_list.h"
#include "utils/logger.h"
#include "widgets/account_security_sheet.h"
#include "widgets/dialog_result.h"
#include "widgets/navigator.h"
#include "widgets/snackbar.h"

#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kSettingsMaxWidth = 720;

// The default for the pickBackupFile hook. It suspends until the dialog is done, without blocking
// the event loop. An empty selection becomes nullopt, which tells the caller that no file was
// picked.
QCoro::Task<std::optional<QString>> pickBackupWithDialog(QWidget *parent)
{
    auto *dialog = new QFileDialog(parent ? parent->window() : nullptr);
    // This mode limits the selection to a single existing file, so taking the first entry below
    // loses nothing.
    dialog->setFileMode(QFileDialog::ExistingFile);
    const QStringList files = co_await awaitSelectedFiles(dialog);
    if (files.isEmpty())
        co_return std::nullopt;
    co_return files.first();
}

} // namespace

SettingsScreen::SettingsScreen(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
{
    setObjectName(QStringLiteral("SettingsScreen"));
    // Set first, so that a caller can replace it through hooks() once the screen is constructed.
    // The other hook, openModelSettings, stays empty here and is tested at each tap.
    m_hooks.pickBackupFile = pickBackupWithDialog;

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("AppBar"));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(20, 14, 20, 10);
    m_title = new QLabel(bar);
    m_title->setObjectName(QStringLiteral("AppBarTitle"));
    barLayout->addWidget(m_title);
    outer->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns and deletes it.
    auto *page = new QWidget;
    auto *pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(16, 0, 16, 0);
    auto *column = new QWidget(page);
    // Limits the line length in wide windows. With the 16 pixel margins on both sides, the column
    // reaches its 720 pixels when the page is 752 wide and grows no further.
    column->setMaximumWidth(kSettingsMaxWidth);
    pageLayout->addWidget(column);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildSections(layout);
    // The call order is the order on the page: the developer section sits below the About card and
    // above the closing space.
    buildDeveloperSection(layout);
    layout->addSpacing(60);
    // Takes up the spare height when the page is shorter than the view, so the sections stay
    // together at the top instead of spreading out.
    layout->addStretch(1);
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    // With this screen as the receiver, Qt removes these connections when it is destroyed, so a
    // notifier that lives longer does not call into a dead screen.
    connect(&m_container.locale(), &LocaleNotifier::changed, this, &SettingsScreen::retranslate);
    connect(&m_container.authController(), &AuthNotifier::changed, this,
            &SettingsScreen::refreshAccount);
    connect(&m_container.appTheme(), &AppThemeNotifier::changed, this,
            &SettingsScreen::refreshTheme);
    connect(&m_container.pemmoModel(), &PemmoModelNotifier::changed, this,
            &SettingsScreen::refreshModels);
    refreshModels();
    // Gives the headers and tiles their first texts. Both build methods must have run by now, as
    // retranslate uses the tiles of both.
    retranslate();

    // Both run after the constructor, so the screen shows "--" and no
    // developer section until they have landed.
    QTimer::singleShot(0, this, &SettingsScreen::loadEnginePreference);
    // Passing the screen as context drops the call if the screen is destroyed before the timer
    // fires. The text is kept in a member as well, because the long press on the version tile
    // shows it again.
    QTimer::singleShot(0, this, [this] {
        m_versionText = HostInfo::versionLine();
        m_versionTile->setTrailingText(m_versionText);
    });
}

SettingsScreen::~SettingsScreen() = default;

QString SettingsScreen::pick(QStringView english, QStringView chinese) const
{
    return m_container.l10n().pick(english, chinese);
}

// A duration of zero or less, including the declared default of -1, selects the snackbar's own
// default.
void SettingsScreen::showSnack(const QString &text, int durationMs)
{
    Snackbar::show(this, text, std::nullopt,
                   durationMs > 0 ? durationMs : Snackbar::kDefaultDurationMs);
}

void SettingsScreen::buildSections(QVBoxLayout *layout)
{
    // Adds a header and an empty card to the page and returns the card for its tiles. Sections
    // therefore appear in the order of the calls below. The parent given here is provisional,
    // since the layout moves both widgets under the column it belongs to.
    auto section = [this, layout](const char16_t *english, const char16_t *chinese) {
        auto *header = new SettingsSectionHeader(this);
        // Both texts are remembered instead of one being set, so that retranslate can choose again
        // at each language change.
        m_headers.append({header, {english, chinese}});
        layout->addWidget(header);
        auto *card = new SettingsCard(this);
        layout->addWidget(card);
        return card;
    };
    // Gives the tile an icon and an object name only. A new tile also needs its title set in
    // retranslate, or in a refresh method that retranslate calls.
    auto tile = [this](SettingsCard *card, const QString &icon, const char *name) {
        auto *t = new SettingsTile(icon, card);
        t->setObjectName(QString::fromLatin1(name));
        card->addTile(t);
        return t;
    };

    SettingsCard *account = section(u"Account & Security", u"账号与安全");
    m_accountTile = tile(account, QStringLiteral("account_circle"), "accountTile");
    m_accountTile->setArrowVisible(true);
    connect(m_accountTile, &SettingsTile::clicked, this,
            [this] { AccountSecuritySheet::show(this, m_container); });

    SettingsCard *models = section(u"Pemmo & Models", u"Pemmo与模型");
    m_modelsTile = tile(models, QStringLiteral("psychology"), "modelsTile");
    m_modelsTile->setArrowVisible(true);
    // The hook is looked up at the time of the tap, so one installed after construction takes
    // effect without connecting again.
    connect(m_modelsTile, &SettingsTile::clicked, this, [this] {
        if (m_hooks.openModelSettings)
            m_hooks.openModelSettings(this);
        else
            Logger::log(QStringLiteral("[Settings] model settings page not available yet"));
    });

    SettingsCard *appearance = section(u"Appearance", u"界面外观");
    m_themeTile = tile(appearance, QStringLiteral("palette"), "themeTile");
    m_themeTile->setArrowVisible(true);
    connect(m_themeTile, &SettingsTile::clicked, this,
            [this] { pushScreen(new ThemeStyleScreen(m_container)); });
    m_languageTile = tile(appearance, QStringLiteral("language"), "languageTile");
    m_languageTile->setArrowVisible(true);
    connect(m_languageTile, &SettingsTile::clicked, this, &SettingsScreen::showLanguagePicker);

    SettingsCard *data = section(u"Data & Security", u"数据与安全");
    m_backupTile = tile(data, QStringLiteral("backup"), "backupTile");
    // The lambda drops the returned task. A QCoro task starts at once and runs on by itself, so
    // the flow still completes.
    connect(m_backupTile, &SettingsTile::clicked, this, [this] { handleExport(); });
    m_restoreTile = tile(data, QStringLiteral("restore"), "restoreTile");
    connect(m_restoreTile, &SettingsTile::clicked, this, [this] { handleImport(); });
    m_autoScanTile = tile(data, QStringLiteral("folder_open"), "autoScanTile");
    m_autoScanTile->setArrowVisible(true);
    connect(m_autoScanTile, &SettingsTile::clicked, this,
            [this] { pushScreen(new AutoScanSettingsScreen(m_container)); });

    SettingsCard *about = section(u"About", u"关于");
    m_versionTile = tile(about, QStringLiteral("info"), "versionTile");
    m_versionTile->setTrailingText(m_versionText);
    connect(m_versionTile, &SettingsTile::clicked, this, &SettingsScreen::handleVersionClick);
    // No update check exists: a long press shows which version this is.
    connect(m_versionTile, &SettingsTile::longPressed, this,
            [this] { showSnack(pick(u"Current version: ", u"当前版本：") + m_versionText); });
    m_feedbackTile = tile(about, QStringLiteral("feedback"), "feedbackTile");
    connect(m_feedbackTile, &SettingsTile::clicked, this, [this] {
        pushScreen(new FeedbackScreen(m_container, FeedbackScreen::Options::fromSettings()));
    });
}

// Takes ownership of the screen: it goes to the navigator, or is deleted here when there is none
// around this widget. Callers can thus pass a fresh object straight from new, and must not use the
// pointer afterwards.
void SettingsScreen::pushScreen(QWidget *screen)
{
    if (Navigator *navigator = Navigator::of(this)) {
        navigator->push(screen);
        return;
    }
    delete screen;
}

// Sets the page's language-dependent texts, both at construction and at each locale change. A text
// set elsewhere just once would keep its old language. The version number is not touched, as it
// does not depend on the language.
void SettingsScreen::retranslate()
{
    m_title->setText(pick(u"Settings", u"设置"));
    for (const auto &[header, texts] : m_headers)
        header->setTitle(pick(texts.first, texts.second));

    m_modelsTile->setTitle(pick(u"Pemmo Models", u"Pemmo模型"));
    m_themeTile->setTitle(pick(u"Theme", u"主题风格"));
    m_languageTile->setTitle(pick(u"Language", u"语言"));
    const std::optional<QString> chosen = m_container.locale().value();
    // No stored choice means the system language is followed. "en" shows as English and any other
    // stored value as 中文. The two language names stay in their own language whatever the current
    // one is.
    m_languageTile->setTrailingText(!chosen ? pick(u"Follow System", u"跟随系统")
                                        : *chosen == QLatin1String("en") ? QStringLiteral("English")
                                                                         : QStringLiteral("中文"));
    m_backupTile->setTitle(pick(u"Data Backup", u"数据备份"));
    m_backupTile->setSubtitle(pick(u"Export books, notes and tags", u"导出书籍、笔记与标签数据"));
    m_restoreTile->setTitle(pick(u"Data Restore", u"数据恢复"));
    m_restoreTile->setSubtitle(
        pick(u"Restore reading data from backup file", u"从备份文件中恢复您的阅读数据"));
    m_autoScanTile->setTitle(pick(u"Auto Scan Import", u"自动扫描导入"));
    m_autoScanTile->setSubtitle(
        pick(u"Scan local directories to auto-import books", u"扫描本地目录，自动导入书籍"));
    m_versionTile->setTitle(pick(u"App Version", u"软件版本"));
    m_feedbackTile->setTitle(pick(u"Feedback", u"意见反馈"));

    m_debugLayoutTile->setTitle(QStringLiteral("V3：布局调试覆盖层"));
    m_debugLayoutTile->setSubtitle(QStringLiteral("显示页边界、行盒和布局范围"));
    m_debugSelectionTile->setTitle(QStringLiteral("V3：选区调试覆盖层"));
    m_debugSelectionTile->setSubtitle(QStringLiteral("显示选区、坐标和字符范围映射"));
    m_logFilesTile->setTitle(pick(u"View Session Log Files", u"查看历史运行日志文件"));
    m_logFilesTile->setSubtitle(pick(u"View logs from previous sessions in .txt format",
                                     u"以 .txt 格式查看历次启动的详细记录"));
    m_disableDevTile->setTitle(pick(u"Disable Developer Mode", u"关闭开发者模式"));
    m_disableDevTile->setSubtitle(pick(u"Hides dev options and data management after disable",
                                       u"关闭后将隐藏开发者选项与数据管理入口"));
    m_clearNotesTile->setTitle(pick(u"Clear All Notes", u"清除全部笔记"));
    m_clearBooksTile->setTitle(pick(u"Clear All Books", u"清除全部书籍"));

    // The account and model lines depend on the language as well as on their own state, so they
    // have to be worked out again here.
    refreshAccount();
    refreshModels();
    refreshTheme();
}

// The phone number takes precedence and the email is used only when the phone is empty. An account
// with just an email and a password gives the email followed by " · Password set" in English.
QString SettingsScreen::accountLine(const QString &phone, const QString &email, bool hasPassword,
                                    bool chinese)
{
    const QString contact = phone.isEmpty() ? email : phone;
    const QString password = hasPassword
        ? (chinese ? QStringLiteral("已设置密码") : QStringLiteral("Password set"))
        : (chinese ? QStringLiteral("未设置密码") : QStringLiteral("No password set"));
    return contact + QStringLiteral(" · ") + password;
}

// Runs when the session changes and from retranslate. Both branches set the title and the
// subtitle, so nothing of the signed-in text is left after signing out.
void SettingsScreen::refreshAccount()
{
    const std::optional<AuthSession> &session = m_container.authController().session();
    if (session) {
        m_accountTile->setTitle(pick(u"Settings", u"设置"));
        m_accountTile->setSubtitle(accountLine(session->user.phone, session->user.email,
                                               session->user.hasPassword,
                                               m_container.l10n().isChinese()));
    } else {
        m_accountTile->setTitle(pick(u"Sign In / Register", u"登录 / 注册"));
        m_accountTile->setSubtitle(pick(u"Phone verification login, password optional",
                                        u"手机号验证码登录，密码可选设置"));
    }
}

void SettingsScreen::refreshModels()
{
    // Until the configuration has loaded, and when it cannot be read, the
    // tile invites to configure one.
    m_defaultProfile = m_container.pemmoModel().defaultProfile();
    // The profile's name is shown as it stands. Only the invitation depends on the language, which
    // is why retranslate calls this method too.
    m_modelsTile->setSubtitle(m_defaultProfile
                                  ? m_defaultProfile->name
                                  : pick(u"Configure your own OpenAI-compatible model service",
                                         u"配置你自己的 OpenAI 兼容模型服务"));
}

// Reads the style from the notifier each time instead of keeping a copy, so it can be called at
// any moment after the tiles exist.
void SettingsScreen::refreshTheme()
{
    m_themeTile->setChipText(
        ThemeStyleCatalog::displayName(m_container.appTheme().value().style()));
}

// Builds a new dialog on each call, so the tick always matches the choice at opening. The method
// returns while the dialog is still open, and the new language is applied by the button's click
// handler. Closing the dialog in another way leaves the locale as it was.
void SettingsScreen::showLanguagePicker()
{
    const std::optional<QString> current = m_container.locale().value();
    auto *dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("LanguagePickerDialog"));
    dialog->setWindowTitle(pick(u"Select Language", u"选择语言"));
    dialog->setMinimumWidth(300);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(8, 20, 8, 12);
    layout->setSpacing(0);
    auto *title = new QLabel(pick(u"Select Language", u"选择语言"), dialog);
    title->setStyleSheet(
        QStringLiteral("font-size: 20px; font-weight: 600; padding: 0 16px 12px 16px;"));
    layout->addWidget(title);
    // Each entry pairs a label with the value to store. The empty value stands for following the
    // system and is handed to setLocale like the others.
    const QList<std::pair<QString, std::optional<QString>>> options = {
        {pick(u"Follow System", u"跟随系统"), std::nullopt},
        {QStringLiteral("中文"), QStringLiteral("zh")},
        {QStringLiteral("English"), QStringLiteral("en")},
    };
    for (const auto &[text, value] : options) {
        // Two empty optionals compare equal, so the system entry is the one ticked when no
        // language has been chosen.
        const bool selected = value == current;
        auto *option = new QPushButton(dialog);
        // Gives the names LocaleOption_system, LocaleOption_zh and LocaleOption_en. They do not
        // change with the language, unlike some of the labels.
        option->setObjectName(QStringLiteral("LocaleOption_")
                              + value.value_or(QStringLiteral("system")));
        option->setProperty("variant", QStringLiteral("text"));
        option->setCursor(Qt::PointingHandCursor);
        option->setText(selected ? text + QStringLiteral("   ✓") : text);
        option->setStyleSheet(
            QStringLiteral(
                "text-align: left; padding: 0 16px; color: palette(text); font-weight: %1;")
                .arg(selected ? 700 : 400));
        layout->addWidget(option);
        // The value is copied into the handler because the list of options is a local that is gone
        // by the time of a click. The explicit form also avoids capturing a structured binding
        // directly, which C++17 does not allow.
        connect(option, &QPushButton::clicked, dialog, [this, dialog, value = value] {
            // The tiles are not updated from here. That is left to the notifier's changed signal,
            // which the constructor connected to retranslate.
            m_container.locale().setLocale(value);
            dialog->accept();
        });
    }
    // The dialog deletes itself once closed, so repeated openings do not pile up under the window.
    // As open() returns at once, the pointer must not be kept beyond this method.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}
