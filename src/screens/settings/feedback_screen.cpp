/*
 * Shows the feedback form, gathers device facts and optional logs for it, and sends the report.
 * User actions and finished coroutines change a few state members, and refresh() then copies that
 * state into the widgets, while retranslate() sets the fixed texts and ends in refresh(). The
 * device facts are loaded once, right after construction, and submit() refuses to send until they
 * are there. Logs are prepared each time the switch is turned on, and the same preview feeds the
 * summary, the preview dialog and the draft. Coroutines that touch the screen after a wait first
 * check that it still exists.
 */
#include "screens/settings/feedback_screen.h"

#include "app/app_container.h"
#include "providers/auth_provider.h"
#include "repositories/feedback_repository.h"
#include "screens/settings/settings_widgets.h"
#include "services/backend_config.h"
#include "services/feedback_log_service.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/app_error.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "widgets/app_bar.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_result.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"
#include "widgets/text_fields.h"

#include <QComboBox>
#include <QDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Limits what the preview dialog displays per attachment, counted in QChars. The uploaded content
// is not shortened by it.
constexpr int kPreviewChars = 500;

QFrame *card(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setProperty("card", true);
    return frame;
}

} // namespace

FeedbackScreen::Options FeedbackScreen::Options::fromSettings()
{
    Options options;
    options.sourcePage = QStringLiteral("settings");
    options.category = QStringLiteral("bug");
    return options;
}

// The order here is the order of the combo box, and an index in one is used as an index in the
// other. A new code also needs an entry in categoryLabel(), or its raw code is shown. "bug" has to
// stay, as it is the fallback category.
const QStringList &FeedbackScreen::categoryCodes()
{
    static const QStringList codes
        = {QStringLiteral("bug"), QStringLiteral("performance"), QStringLiteral("ui"),
           QStringLiteral("suggestion"), QStringLiteral("other")};
    return codes;
}

// An unknown code comes back unchanged: "ui" in Chinese gives "界面问题", while "abc" gives "abc" in
// both languages.
QString FeedbackScreen::categoryLabel(const QString &code, bool chinese)
{
    static const QHash<QString, std::pair<QString, QString>> labels = {
        {QStringLiteral("bug"), {QStringLiteral("Bug / Malfunction"), QStringLiteral("功能异常")}},
        {QStringLiteral("performance"),
         {QStringLiteral("Crash / Lag"), QStringLiteral("崩溃 / 卡顿")}},
        {QStringLiteral("ui"), {QStringLiteral("UI Issue"), QStringLiteral("界面问题")}},
        {QStringLiteral("suggestion"), {QStringLiteral("Suggestion"), QStringLiteral("产品建议")}},
        {QStringLiteral("other"), {QStringLiteral("Other"), QStringLiteral("其它")}},
    };
    const auto found = labels.constFind(code);
    if (found == labels.constEnd())
        return code;
    return chinese ? found->second : found->first;
}

// The category is checked against m_options, not the parameter, which has been moved from by then;
// m_options must therefore be initialized before m_category. An unknown category becomes "bug", so
// the later indexOf() always finds its entry.
FeedbackScreen::FeedbackScreen(AppContainer &container, Options options, QWidget *parent)
    : PushedPage(QString(), parent)
    , m_container(container)
    , m_options(std::move(options))
    , m_repository(
          std::make_unique<FeedbackRepository>(container.network(), container.backendAuthStore(),
                                               BackendConfig::baseUrl(container.preferences())))
    , m_category(categoryCodes().contains(m_options.category) ? m_options.category
                                                              : QStringLiteral("bug"))
{
    setObjectName(QStringLiteral("FeedbackScreen"));
    // The loader captures the container by reference, not the screen, so the container must
    // outlive any load that is still running.
    m_loadEnvironment = [&container] {
        return FeedbackLogService::loadEnvironment(container.preferences());
    };
    m_buildPreview = [] {
        return FeedbackLogService::buildDefaultLogPreview();
    };

    // Fetched before the local variable pageLayout is declared further down, because from there on
    // that name hides the method.
    QVBoxLayout *outer = pageLayout();

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *page = new QWidget;
    auto *pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(16, 8, 16, 24);
    auto *column = new QWidget(page);
    // Caps the line length of the form on wide windows; narrower ones shrink the column as usual.
    column->setMaximumWidth(680);
    pageLayout->addWidget(column);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    m_intro = new QLabel(column);
    m_intro->setWordWrap(true);
    m_intro->setProperty("role", QStringLiteral("secondary"));
    layout->addWidget(m_intro);
    layout->addSpacing(6);

    m_categoryLabel = new QLabel(column);
    m_categoryLabel->setProperty("role", QStringLiteral("title"));
    layout->addWidget(m_categoryLabel);
    m_categoryBox = new QComboBox(column);
    m_categoryBox->setObjectName(QStringLiteral("FeedbackCategory"));
    // Items carry their code as data and start without text; retranslate() fills in the labels.
    for (const QString &code : categoryCodes())
        m_categoryBox->addItem(QString(), code);
    m_categoryBox->setCurrentIndex(int(categoryCodes().indexOf(m_category)));
    // Connected after the items are added and the start index is set. Adding the first item to an
    // empty box makes index 0 current, so an earlier connection would overwrite a requested "ui"
    // with "bug". Index -1 means no selection and leaves the category as it was.
    connect(m_categoryBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0)
            m_category = categoryCodes().value(index, QStringLiteral("bug"));
    });
    layout->addWidget(m_categoryBox);

    m_descriptionLabel = new QLabel(column);
    m_descriptionLabel->setProperty("role", QStringLiteral("title"));
    layout->addWidget(m_descriptionLabel);
    m_description = new PlainTextField(column);
    m_description->setObjectName(QStringLiteral("FeedbackDescription"));
    m_description->setPlainText(m_options.description);
    // Room for about six lines plus 24 pixels for the frame and margins: a line spacing of 17
    // gives 6 * 17 + 24 = 126.
    m_description->setFixedHeight(QFontMetrics(m_description->font()).lineSpacing() * 6 + 24);
    layout->addWidget(m_description);

    m_contactLabel = new QLabel(column);
    m_contactLabel->setProperty("role", QStringLiteral("title"));
    layout->addWidget(m_contactLabel);
    m_contact = new QLineEdit(column);
    m_contact->setObjectName(QStringLiteral("FeedbackContact"));
    m_contact->setText(m_options.contact);
    layout->addWidget(m_contact);
    layout->addSpacing(6);

    QFrame *info = card(column);
    auto *infoLayout = new QVBoxLayout(info);
    infoLayout->setContentsMargins(16, 14, 16, 14);
    infoLayout->setSpacing(6);
    m_infoTitle = new QLabel(info);
    m_infoTitle->setProperty("role", QStringLiteral("title"));
    infoLayout->addWidget(m_infoTitle);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    // The row numbers are a contract with retranslate() and refresh(): 0 source page, 1 account, 2
    // app version, 3 device, 4 system. Adding a row means changing all three places.
    for (int i = 0; i < 5; ++i) {
        auto *label = new QLabel(info);
        label->setProperty("role", QStringLiteral("secondary"));
        label->setFixedWidth(96);
        auto *value = new QLabel(info);
        value->setObjectName(QStringLiteral("FeedbackInfo%1").arg(i));
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(label, i, 0, Qt::AlignTop);
        grid->addWidget(value, i, 1);
        m_infoLabels << label;
        m_infoValues << value;
    }
    grid->setColumnStretch(1, 1);
    infoLayout->addLayout(grid);
    layout->addWidget(info);

    QFrame *logs = card(column);
    auto *logsLayout = new QVBoxLayout(logs);
    logsLayout->setContentsMargins(16, 12, 16, 12);
    logsLayout->setSpacing(6);
    auto *switchRow = new QHBoxLayout;
    auto *switchTexts = new QVBoxLayout;
    switchTexts->setSpacing(2);
    m_logsTitle = new QLabel(logs);
    m_logsTitle->setStyleSheet(QStringLiteral("font-size: 15px;"));
    m_logsSubtitle = new QLabel(logs);
    m_logsSubtitle->setProperty("role", QStringLiteral("secondary"));
    m_logsSubtitle->setWordWrap(true);
    switchTexts->addWidget(m_logsTitle);
    switchTexts->addWidget(m_logsSubtitle);
    switchRow->addLayout(switchTexts, 1);
    m_logsSwitch = new SettingsSwitch(logs);
    m_logsSwitch->setObjectName(QStringLiteral("FeedbackLogsSwitch"));
    connect(m_logsSwitch, &SettingsSwitch::toggled, this, &FeedbackScreen::setIncludeLogs);
    switchRow->addWidget(m_logsSwitch, 0, Qt::AlignVCenter);
    logsLayout->addLayout(switchRow);
    m_logsProgress = new QProgressBar(logs);
    // Equal minimum and maximum put the bar in its busy state, since the preparation reports no
    // progress.
    m_logsProgress->setRange(0, 0);
    logsLayout->addWidget(m_logsProgress);
    m_logsSummary = new QLabel(logs);
    m_logsSummary->setObjectName(QStringLiteral("FeedbackLogsSummary"));
    m_logsSummary->setProperty("role", QStringLiteral("secondary"));
    logsLayout->addWidget(m_logsSummary);
    m_previewButton = new QPushButton(logs);
    m_previewButton->setObjectName(QStringLiteral("FeedbackPreviewButton"));
    m_previewButton->setProperty("variant", QStringLiteral("text"));
    m_previewButton->setCursor(Qt::PointingHandCursor);
    connect(m_previewButton, &QPushButton::clicked, this, [this] { showLogPreviewDialog(); });
    logsLayout->addWidget(m_previewButton, 0, Qt::AlignLeft);
    layout->addWidget(logs);
    layout->addSpacing(8);

    m_submit = new QPushButton(column);
    m_submit->setObjectName(QStringLiteral("FeedbackSubmitButton"));
    m_submit->setMinimumHeight(48);
    m_submit->setCursor(Qt::PointingHandCursor);
    connect(m_submit, &QPushButton::clicked, this, [this] { submit(); });
    layout->addWidget(m_submit);
    layout->addStretch(1);
    // Set after the page's layouts are in place, as QScrollArea requires. The area takes ownership
    // of the page, which was created without a parent.
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    // Both notifiers lead to the full retranslate(), because signing in or out changes the contact
    // label and its hint as well as the account row.
    connect(&m_container.locale(), &LocaleNotifier::changed, this, &FeedbackScreen::retranslate);
    connect(&m_container.authController(), &AuthNotifier::changed, this,
            &FeedbackScreen::retranslate);
    // Runs once all widgets exist, since it and refresh() touch nearly all of them without null
    // checks. The environment is still empty here, so rows 2 to 4 start as "Preparing...".
    retranslate();
    // After the constructor, so that tests can put in their own loader.
    QTimer::singleShot(0, this, [this] { loadEnvironment(); });
}

FeedbackScreen::~FeedbackScreen() = default;

QString FeedbackScreen::pick(QStringView english, QStringView chinese) const
{
    return m_container.l10n().pick(english, chinese);
}

// Can run at any time, also during a submission: it rewrites labels and hints but leaves the typed
// description and contact alone. The combo box gets new item texts in place, so the selection is
// kept.
void FeedbackScreen::retranslate()
{
    const bool chinese = m_container.l10n().isChinese();
    appBar()->setTitle(pick(u"Feedback", u"意见反馈"));
    m_intro->setText(
        pick(u"Tell us about the issue you encountered. If you allow, you can also attach "
             u"diagnostic logs to help us locate the problem faster.",
             u"把你遇到的问题告诉我们。若你允许，也可以附带诊断日志，帮助我们更快定位问题。"));
    m_categoryLabel->setText(pick(u"Issue Type", u"问题类型"));
    for (int i = 0; i < m_categoryBox->count(); ++i)
        m_categoryBox->setItemText(i, categoryLabel(categoryCodes().at(i), chinese));
    m_descriptionLabel->setText(pick(u"Description", u"问题描述"));
    m_description->setPlaceholderText(
        pick(u"Please describe the steps, what happened, and what you expected",
             u"请尽量描述操作步骤、出现现象和你的预期结果"));
    const bool signedIn = m_container.authController().session().has_value();
    m_contactLabel->setText(signedIn
                                ? pick(u"Additional contact (optional)", u"补充联系方式（可选）")
                                : pick(u"Contact (optional)", u"联系方式（可选）"));
    m_contact->setPlaceholderText(signedIn
                                      ? pick(u"e.g. email for follow-up", u"如邮箱，方便补充沟通")
                                      : pick(u"e.g. email or phone", u"如邮箱或手机号"));
    m_infoTitle->setText(pick(u"Diagnostic Info", u"诊断信息"));
    // Must stay in the row order of the constructor's grid and have no more entries than it has
    // rows, as the loop below indexes m_infoLabels by it.
    const QStringList labels
        = {pick(u"Source Page", u"来源页面"), pick(u"Account", u"账号状态"),
           pick(u"App Version", u"应用版本"), pick(u"Device", u"设备"), pick(u"OS", u"系统")};
    for (int i = 0; i < labels.size(); ++i)
        m_infoLabels[i]->setText(labels[i] + QStringLiteral("："));
    m_logsTitle->setText(pick(u"Attach diagnostic logs (recommended)", u"附带诊断日志（推荐）"));
    m_logsSubtitle->setText(
        pick(u"Only uploaded with your permission. Book and note content are excluded by default.",
             u"仅在你允许时上传，默认不会上传书籍正文与笔记正文。"));
    m_previewButton->setText(pick(u"View content to be uploaded", u"查看将上传的内容"));
    // The texts that depend on state are set there, in the language that is now current.
    refresh();
}

// Derives the changing part of the page from the state members, so it can be called after any
// change and repeated without harm. It starts no work itself.
void FeedbackScreen::refresh()
{
    const std::optional<AuthSession> &session = m_container.authController().session();
    m_infoValues[0]->setText(m_options.sourcePage);
    m_infoValues[1]->setText(session ? session->user.phone : pick(u"Not logged in", u"未登录"));
    const QString preparing = pick(u"Preparing...", u"准备中...");
    // Version and build are joined with a plus sign: "1.4.0" and "27" show as "1.4.0+27".
    if (m_environment) {
        m_infoValues[2]->setText(m_environment->appVersion + QLatin1Char('+')
                                 + m_environment->buildNumber);
        m_infoValues[3]->setText(m_environment->platform + QStringLiteral(" · ")
                                 + m_environment->deviceModel);
        m_infoValues[4]->setText(m_environment->osVersion);
    } else {
        for (int i = 2; i < 5; ++i)
            m_infoValues[i]->setText(preparing);
    }

    // Writes the state back to the switch, so m_includeLogs must be updated before refresh() is
    // called, or the switch would jump back.
    m_logsSwitch->setChecked(m_includeLogs);
    m_logsSwitch->setEnabled(!m_submitting);
    // The busy bar and the summary share one place: with logs on, exactly one of them is visible,
    // depending on m_logsLoading.
    m_logsProgress->setVisible(m_includeLogs && m_logsLoading);
    m_logsSummary->setVisible(m_includeLogs && !m_logsLoading);
    m_previewButton->setVisible(m_includeLogs);
    if (m_preview) {
        m_logsSummary->setText(pick(u"Will attach ", u"将附带 ")
                               + QString::number(m_preview->attachments.size())
                               + pick(u" log file(s), approx. ", u" 个日志附件，约 ")
                               + formatFeedbackBytes(m_preview->totalBytes));
    } else {
        m_logsSummary->setText(pick(u"Preparing logs...", u"正在准备日志..."));
    }
    // Stays disabled until a preview has been built, as the dialog has nothing to show before
    // that.
    m_previewButton->setEnabled(m_preview.has_value() && !m_submitting);

    // The inputs are locked while sending, so the form cannot drift from the draft already handed
    // over.
    m_categoryBox->setEnabled(!m_submitting);
    m_description->setEnabled(!m_submitting);
    m_contact->setEnabled(!m_submitting);
    m_submit->setEnabled(!m_submitting);
    m_submit->setText(m_submitting ? pick(u"Submitting...", u"提交中...")
                                   : pick(u"Submit Feedback", u"提交反馈"));
    // Uses the muted onSurface colour while sending because the button is disabled then; onPrimary
    // is meant for its active background.
    m_submit->setIcon(MaterialIcons::icon(
        m_submitting ? QStringLiteral("hourglass_top") : QStringLiteral("send"),
        m_submitting ? ActiveTheme::withAlpha(ActiveTheme::scheme().onSurface, 0.38)
                     : ActiveTheme::scheme().onPrimary,
        18));
}

// Fills m_environment in either case: with the loaded snapshot, or with the unknown one after an
// exception. That keeps a failed load from blocking submit() for good.
QCoro::Task<void> FeedbackScreen::loadEnvironment()
{
    // A QPointer becomes null when the screen is destroyed. The coroutine can outlive the screen,
    // so members may be touched after the wait only once this has been checked.
    QPointer<FeedbackScreen> self(this);
    FeedbackEnvironmentSnapshot snapshot;
    try {
        auto loading = m_loadEnvironment();
        snapshot = co_await std::move(loading);
    } catch (const std::exception &error) {
        // Without these facts a report is still worth sending.
        Logger::log(QStringLiteral("[Feedback][Error] environment unavailable: ")
                    + errorText(error));
        snapshot = FeedbackEnvironmentSnapshot::unknown();
    }
    if (!self)
        co_return;
    m_environment = snapshot;
    refresh();
    emit environmentReady();
}

// Switching off leaves m_preview in memory, but buildDraft() ignores it then. Switching on builds
// a new preview, so the logs are gathered afresh.
void FeedbackScreen::setIncludeLogs(bool on)
{
    m_includeLogs = on;
    refresh();
    if (on)
        preparePreview();
}

// Puts the page into its busy state, builds the preview and leaves the busy state on success and
// on failure alike. After an exception m_preview keeps its former value, if there was one.
// previewReady() is emitted in both cases, so it marks the end of the attempt, not its success.
QCoro::Task<void> FeedbackScreen::preparePreview()
{
    QPointer<FeedbackScreen> self(this);
    m_logsLoading = true;
    refresh();
    try {
        auto building = m_buildPreview();
        // Held in a local first, because the member may be written only after the check that the
        // screen is still there.
        FeedbackLogPreview preview = co_await std::move(building);
        if (self)
            m_preview = std::move(preview);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Feedback][Error] log preview failed: ") + errorText(error));
    }
    if (!self)
        co_return;
    // Outside the try block, so that an exception also ends the busy display.
    m_logsLoading = false;
    refresh();
    emit previewReady();
}

// Takes a snapshot of the form and the state at the moment of the call and changes nothing.
// Description and contact are trimmed, so the draft can differ from what the fields show.
FeedbackIssueDraft FeedbackScreen::buildDraft() const
{
    FeedbackIssueDraft draft;
    draft.category = m_category;
    draft.description = m_description->toPlainText().trimmed();
    // A contact of nothing but spaces counts as absent, and the draft's field keeps its default.
    const QString contact = m_contact->text().trimmed();
    if (!contact.isEmpty())
        draft.contact = contact;
    draft.pageContext = m_options.sourcePage;
    draft.readerContext = m_options.readerContext;
    draft.bookId = m_options.bookId;
    draft.bookTitle = m_options.bookTitle;
    draft.bookFormat = m_options.bookFormat;
    // The fallback serves a draft built before the environment has arrived; submit() does not get
    // here without one.
    const FeedbackEnvironmentSnapshot env
        = m_environment.value_or(FeedbackEnvironmentSnapshot::unknown());
    draft.appVersion = env.appVersion;
    draft.buildNumber = env.buildNumber;
    draft.platform = env.platform;
    draft.deviceModel = env.deviceModel;
    draft.osVersion = env.osVersion;
    draft.includeLogs = m_includeLogs;
    draft.anonymousId = env.anonymousId;
    // Both conditions matter: a preview from an earlier switch-on must not be sent once the user
    // has turned the logs off. The attachments go in whole, without the preview dialog's cut.
    if (m_includeLogs && m_preview)
        draft.attachments = m_preview->attachments;
    return draft;
}

// Checks the form, sends the draft and, on success, shows the issue number and leaves the page.
// After a failure the page stays open with its text, ready for another try. submitFinished() is
// emitted for refused, failed and successful attempts, but not for a call that finds another one
// running.
QCoro::Task<void> FeedbackScreen::submit()
{
    QPointer<FeedbackScreen> self(this);
    // A second call during a submission ends here. No wait lies between this test and the line
    // that sets m_submitting, so two clicks cannot both pass.
    if (m_submitting)
        co_return;
    // Trimmed as in buildDraft(), so a text of spaces and line breaks is refused instead of being
    // sent empty.
    if (m_description->toPlainText().trimmed().isEmpty()) {
        Snackbar::show(this, pick(u"Please describe your issue first", u"请先描述你遇到的问题"));
        emit submitFinished();
        co_return;
    }
    // A passing state: loadEnvironment() sets a snapshot even when the loader throws, so a later
    // try gets through.
    if (!m_environment) {
        Snackbar::show(this,
                       pick(u"Preparing device info, please try again shortly",
                            u"正在准备设备信息，请稍后重试"));
        emit submitFinished();
        co_return;
    }
    m_submitting = true;
    refresh();
    // Stays empty when sending throws, which is how the code after the wait tells success from
    // failure.
    std::optional<QString> issueNumber;
    try {
        auto sending = m_repository->submitFeedback(buildDraft());
        const FeedbackSubmitResult result = co_await std::move(sending);
        issueNumber = result.issueNumber;
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Feedback][Error] submit failed: ") + errorText(error));
        // The log line above needs no screen, but the snackbar does, so the check comes between
        // them.
        if (self)
            Snackbar::show(this, pick(u"Submission failed: ", u"提交失败：") + errorText(error));
    }
    if (!self)
        co_return;
    // Cleared before the result dialog opens, so the form behind it is back in its normal state.
    m_submitting = false;
    refresh();
    emit submitFinished();
    // The signal above has already gone out, so a listener hears of the end of sending while the
    // dialog is still to come, not after it is closed.
    if (issueNumber) {
        auto showing = showResultDialog(*issueNumber);
        co_await std::move(showing);
        // The user may keep the dialog open for a long time, so the screen is checked once more
        // before it is asked to go back.
        if (self)
            goBack();
    }
}

// Both buttons accept, and the result is not passed on: however the dialog ends, submit() carries
// on the same way. The number is taken by value, so the coroutine has its own copy, and no member
// is used after the wait.
QCoro::Task<void> FeedbackScreen::showResultDialog(QString issueNumber)
{
    // Owned by the window instead of this page, so the dialog is not destroyed along with the
    // page.
    auto *dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("ConfirmDialog"));
    dialog->setAccessibleName(QStringLiteral("FeedbackResultDialog"));
    dialog->setWindowTitle(pick(u"Feedback Submitted", u"反馈已提交"));
    dialog->setMinimumWidth(360);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);
    auto *title = new QLabel(pick(u"Feedback Submitted", u"反馈已提交"), dialog);
    title->setObjectName(QStringLiteral("DialogTitle"));
    layout->addWidget(title);
    auto *text = new QLabel(pick(u"Feedback #: ", u"反馈编号：") + issueNumber, dialog);
    text->setObjectName(QStringLiteral("DialogMessage"));
    // Lets the user select and copy the number for later reference.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *closeButton = new QPushButton(pick(u"Close", u"关闭"), dialog);
    closeButton->setProperty("variant", QStringLiteral("text"));
    auto *done = new QPushButton(pick(u"Done", u"完成"), dialog);
    done->setObjectName(QStringLiteral("FeedbackDoneButton"));
    buttons->addWidget(closeButton);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    connect(closeButton, &QPushButton::clicked, dialog, &QDialog::accept);
    connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    auto waiting = awaitDialogResult(dialog);
    co_await std::move(waiting);
}

// Shows the prepared attachments by name, size and opening text. The labels get their texts before
// the wait, so a preview rebuilt meanwhile does not disturb an open dialog.
QCoro::Task<void> FeedbackScreen::showLogPreviewDialog()
{
    // The button is disabled without a preview, but the method dereferences m_preview below and so
    // checks for itself.
    if (!m_preview)
        co_return;
    auto *dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("ConfirmDialog"));
    dialog->setAccessibleName(QStringLiteral("FeedbackLogPreviewDialog"));
    dialog->setWindowTitle(pick(u"Logs to be uploaded", u"将要上传的日志"));
    // Leaves at least 40 pixels of the window free in both directions: a window of 800 x 600 gives
    // 720 x 560, since 760 is capped at 720 and 560 is below 640.
    dialog->resize(qMin(720, window()->width() - 40), qMin(640, window()->height() - 40));
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(12);
    auto *title = new QLabel(pick(u"Logs to be uploaded", u"将要上传的日志"), dialog);
    title->setObjectName(QStringLiteral("DialogTitle"));
    layout->addWidget(title);
    // A preview without attachments is a valid result, unlike a missing one, and gets a message in
    // place of an empty list.
    if (m_preview->attachments.isEmpty()) {
        auto *none = new QLabel(
            pick(u"No log files available to attach.", u"当前没有可附带的日志文件。"), dialog);
        none->setObjectName(QStringLiteral("DialogMessage"));
        layout->addWidget(none);
    } else {
        auto *scroll = new QScrollArea(dialog);
        scroll->setWidgetResizable(true);
        auto *list = new QWidget;
        auto *listLayout = new QVBoxLayout(list);
        listLayout->setContentsMargins(0, 0, 8, 0);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(11);
        bool first = true;
        for (const FeedbackAttachmentDraft &attachment : m_preview->attachments) {
            // The line is drawn before an entry, not after it, so three attachments get two
            // dividers and none trails at the end.
            if (!first) {
                auto *divider = new QFrame(list);
                divider->setFixedHeight(1);
                divider->setStyleSheet(QStringLiteral("background: palette(mid);"));
                listLayout->addWidget(divider);
            }
            first = false;
            auto *name = new QLabel(attachment.fileName, list);
            // QLabel guesses the format by default, and a name that looks like markup would be
            // rendered as such.
            name->setTextFormat(Qt::PlainText);
            name->setStyleSheet(QStringLiteral("font-weight: 700;"));
            listLayout->addWidget(name);
            auto *size = new QLabel(
                QStringLiteral("约 ") + formatFeedbackBytes(attachment.sizeBytes), list);
            size->setProperty("role", QStringLiteral("secondary"));
            listLayout->addWidget(size);
            // Exactly 500 characters are shown whole; 501 become the first 500 followed by "...".
            const QString content = attachment.content.size() > kPreviewChars
                ? attachment.content.left(kPreviewChars) + QStringLiteral("...")
                : attachment.content;
            auto *text = new QLabel(content, list);
            text->setFont(mono);
            text->setWordWrap(true);
            // Log text often holds angle brackets and line breaks, which plain text shows as they
            // are.
            text->setTextFormat(Qt::PlainText);
            listLayout->addWidget(text);
        }
        // Takes up the spare height, so a few short entries stay together at the top.
        listLayout->addStretch(1);
        scroll->setWidget(list);
        layout->addWidget(scroll, 1);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *closeButton = new QPushButton(pick(u"Close", u"关闭"), dialog);
    closeButton->setProperty("variant", QStringLiteral("text"));
    buttons->addWidget(closeButton);
    layout->addLayout(buttons);
    connect(closeButton, &QPushButton::clicked, dialog, &QDialog::accept);
    auto waiting = awaitDialogResult(dialog);
    co_await std::move(waiting);
}
