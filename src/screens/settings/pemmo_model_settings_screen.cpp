/*
 * Shows the custom model settings as a page with a switch, the default model and one card per
 * profile, and carries out what the user does with them. The notifier holds the state: refresh()
 * redraws the page from it whenever it or the language changes, and the handlers ask the notifier
 * for a change instead of editing the cards. Those handlers are coroutines that can outlast the
 * page or the editor, so they hold a QPointer to notice when it has gone. They report in a snack
 * bar, and flowFinished() marks the end of an action for which the page is still there.
 */
#include "screens/settings/pemmo_model_settings_screen.h"

#include "app/app_container.h"
#include "platform/secure_key_store.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_model_notifier.h"
#include "repositories/native_llm_repository.h"
#include "screens/settings/pemmo_model_profile_editor.h"
#include "screens/settings/settings_widgets.h"
#include "services/pemmo_model_store.h"
#include "theme/ui/active_theme.h"
#include "utils/app_error.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "widgets/app_bar.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_result.h"
#include "widgets/flow_layout.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace {

constexpr int kModelSettingsMaxWidth = 760;

// A failure of the store leaves the configuration shown as it was; it goes to
// the log, which never sees a key, and the page says what did not happen.
void logFailure(const char *what, const std::exception &error)
{
    Logger::log(QStringLiteral("[PemmoModel][Warning] ") + QLatin1String(what)
                + QStringLiteral(": ") + errorText(error));
}

// Sets up what the four buttons of a card have in common. The caller still has to add the text and
// the click handler; the variant property selects the look.
QPushButton *cardButton(const QString &objectName, const QString &variant, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setProperty("variant", variant);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// Creates the loading, error and content views once; refresh() later decides which of them is
// visible. Most texts are left empty here because refresh() sets them, so a change of language
// needs no new widgets. The container and its notifier are held by reference and must outlive the
// page.
PemmoModelSettingsScreen::PemmoModelSettingsScreen(AppContainer &container, QWidget *parent)
    : PushedPage(QString(), parent)
    , m_container(container)
    , m_notifier(container.pemmoModel())
{
    setObjectName(QStringLiteral("PemmoModelSettingsScreen"));
    m_loadingView = addLoadingView();

    // A configuration that cannot be read: its error, and the way to start
    // again.
    const ErrorView error = addErrorView();
    m_errorView = error.view;
    m_error = error.message;
    m_error->setObjectName(QStringLiteral("PemmoModelLoadError"));
    m_resetButton = error.action;
    m_resetButton->setObjectName(QStringLiteral("ResetModelSettingsButton"));
    connect(m_resetButton, &QPushButton::clicked, this, [this] { confirmReset(); });

    const ScrollColumn body = addScrollColumn(kModelSettingsMaxWidth, Qt::AlignTop);
    m_body = body.scroll;
    QWidget *column = body.column;
    QVBoxLayout *columnLayout = body.layout;

    auto *tiles = new SettingsCard(column);
    m_switchTile = new SettingsTile(QStringLiteral("hub"), tiles);
    m_switchTile->setObjectName(QStringLiteral("CustomModelTile"));
    m_switch = new SettingsSwitch(m_switchTile);
    m_switch->setObjectName(QStringLiteral("CustomModelSwitch"));
    m_switchTile->setTrailingWidget(m_switch);
    // The whole row flips the switch, as the switch itself does.
    connect(m_switchTile, &SettingsTile::clicked, m_switch, [this] {
        m_switch->setChecked(!m_switch->isChecked());
        emit m_switch->toggled(m_switch->isChecked());
    });
    // The returned task is dropped, here and in the other click handlers: a QCoro task starts at
    // once and runs on without being awaited.
    connect(m_switch, &SettingsSwitch::toggled, this,
            [this](bool enabled) { changeCustomModel(enabled); });
    tiles->addTile(m_switchTile);
    m_defaultTile = new SettingsTile(QStringLiteral("star"), tiles);
    m_defaultTile->setObjectName(QStringLiteral("DefaultModelTile"));
    tiles->addTile(m_defaultTile);
    m_addTile = new SettingsTile(QStringLiteral("add"), tiles);
    m_addTile->setObjectName(QStringLiteral("AddModelProfileTile"));
    connect(m_addTile, &SettingsTile::clicked, this, [this] { openEditor(std::nullopt); });
    tiles->addTile(m_addTile);
    columnLayout->addWidget(tiles);

    auto *divider = new QFrame(column);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: palette(mid); border: none;"));
    columnLayout->addWidget(divider);

    m_empty = new QLabel(column);
    m_empty->setObjectName(QStringLiteral("PemmoModelEmpty"));
    m_empty->setWordWrap(true);
    m_empty->setProperty("role", QStringLiteral("secondary"));
    m_empty->setContentsMargins(4, 8, 4, 8);
    columnLayout->addWidget(m_empty);

    m_cardList = new QWidget(column);
    m_cardLayout = new QVBoxLayout(m_cardList);
    m_cardLayout->setContentsMargins(0, 0, 0, 0);
    m_cardLayout->setSpacing(12);
    columnLayout->addWidget(m_cardList);
    columnLayout->addStretch(1);

    connect(&m_notifier, &PemmoModelNotifier::changed, this, &PemmoModelSettingsScreen::refresh);
    connect(&m_container.locale(), &LocaleNotifier::changed, this,
            &PemmoModelSettingsScreen::refresh);
    // Has to come last, since it touches the widgets created above.
    refresh();
}

PemmoModelSettingsScreen::~PemmoModelSettingsScreen() = default;

// Without a navigator around the context no page is created and the task ends at once. Otherwise
// it ends when the navigator's push does.
QCoro::Task<void> PemmoModelSettingsScreen::push(AppContainer &container, QWidget *context)
{
    Navigator *navigator = Navigator::of(context);
    if (!navigator)
        co_return;
    co_await navigator->push(new PemmoModelSettingsScreen(container));
}

QString PemmoModelSettingsScreen::pick(QStringView english, QStringView chinese) const
{
    return m_container.l10n().pick(english, chinese);
}

void PemmoModelSettingsScreen::showSnack(const QString &text)
{
    Snackbar::show(this, text);
}

void PemmoModelSettingsScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The default chip takes its colours from the theme.
    if (event->type() == QEvent::PaletteChange && m_cardLayout)
        rebuildCards();
}

// Goes through the layout and not through the children of m_cardList, because cards that
// rebuildCards() has taken out remain children until their deferred deletion.
QList<QWidget *> PemmoModelSettingsScreen::profileCards() const
{
    QList<QWidget *> cards;
    for (int i = 0; i < m_cardLayout->count(); ++i) {
        if (QWidget *card = m_cardLayout->itemAt(i)->widget())
            cards.append(card);
    }
    return cards;
}

// Sets all texts and states afresh instead of tracking what changed, so it can be called at any
// time once the constructor has built the widgets. Both the notifier and the locale lead here.
void PemmoModelSettingsScreen::refresh()
{
    appBar()->setTitle(pick(u"Pemmo Models", u"Pemmo模型"));
    const PemmoModelNotifier::Status status = m_notifier.status();
    m_loadingView->setVisible(status == PemmoModelNotifier::Status::Loading);
    m_errorView->setVisible(status == PemmoModelNotifier::Status::Error);
    m_error->setText(m_notifier.errorText());
    m_resetButton->setText(pick(u"Reset Model Settings", u"重置模型设置"));
    m_body->setVisible(status == PemmoModelNotifier::Status::Data);

    m_switchTile->setTitle(pick(u"Use Custom Model", u"启用自定义模型"));
    m_switchTile->setSubtitle(pick(u"On native platforms, Pemmo connects to your configured model "
                                   u"service directly instead of Brindova's backend",
                                   u"原生端优先直连你配置的模型服务，不依赖Brindova后端"));
    // While there is no configuration, as during loading or after a read error, the switch shows
    // off.
    m_switch->setChecked(m_notifier.value() && m_notifier.value()->customModelEnabled);
    m_defaultTile->setTitle(pick(u"Current Default Model", u"当前默认模型"));
    const std::optional<PemmoModelProfile> defaultProfile = m_notifier.defaultProfile();
    m_defaultTile->setSubtitle(defaultProfile ? defaultProfile->name
                                              : pick(u"Not configured", u"未配置"));
    m_addTile->setTitle(pick(u"Add Model Profile", u"新增模型档案"));
    m_empty->setText(pick(u"No model profiles yet. Add one first to let Pemmo use your model.",
                          u"还没有模型档案。先新增一个，再让Pemmo使用你的模型。"));
    rebuildCards();
}

// Throws the cards away and builds them anew from the notifier's profiles. The handlers of a card
// hold a copy of its profile, so a card must not stay in place after its profile has changed.
void PemmoModelSettingsScreen::rebuildCards()
{
    while (QLayoutItem *item = m_cardLayout->takeAt(0)) {
        // The deletion is deferred because a rebuild can start from a click on one of these very
        // cards: setting the default changes the notifier, which calls refresh(). Deleting at once
        // could destroy the button while its signal is still being handled.
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        // takeAt() hands over the layout item, which is separate from the widget and has to be
        // deleted as well.
        delete item;
    }
    const QList<PemmoModelProfile> profiles
        = m_notifier.value() ? m_notifier.value()->profiles : QList<PemmoModelProfile>();
    m_empty->setVisible(profiles.isEmpty());
    for (const PemmoModelProfile &profile : profiles)
        m_cardLayout->addWidget(buildCard(profile));
    // New buttons start out enabled, so a rebuild during a connection test would otherwise unlock
    // them.
    refreshEnabled();
}

// Builds one card with its name, model, address and buttons. The parent owns it, but it is the
// caller that puts it into the layout, where profileCards() looks for it.
QWidget *PemmoModelSettingsScreen::buildCard(const PemmoModelProfile &profile)
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    auto *card = new QFrame(m_cardList);
    card->setObjectName(QStringLiteral("PemmoModelCard"));
    card->setProperty("card", true);
    card->setProperty("profileId", profile.id);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 14, 16, 10);
    layout->setSpacing(4);

    auto *header = new QHBoxLayout;
    auto *name = new QLabel(profile.name, card);
    name->setObjectName(QStringLiteral("PemmoModelCardName"));
    // A QLabel guesses the format by default, and a name with tags in it would be drawn as rich
    // text. The model and the address below are treated alike.
    name->setTextFormat(Qt::PlainText);
    name->setProperty("role", QStringLiteral("title"));
    name->setWordWrap(true);
    header->addWidget(name, 1);
    if (profile.isDefault) {
        auto *chip = new QLabel(pick(u"Default", u"默认"), card);
        chip->setObjectName(QStringLiteral("PemmoModelDefaultChip"));
        chip->setStyleSheet(
            QStringLiteral("background: %1; color: %2; border-radius: 8px;"
                           " padding: 3px 10px; font-size: 12px; font-weight: 600;")
                .arg(scheme.secondaryContainer.name(), scheme.onSecondaryContainer.name()));
        header->addWidget(chip, 0, Qt::AlignTop);
    }
    layout->addLayout(header);
    for (const QString &line : {profile.model, profile.baseUrl}) {
        auto *label = new QLabel(line, card);
        label->setObjectName(QStringLiteral("PemmoModelCardDetail"));
        label->setProperty("role", QStringLiteral("secondary"));
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
    }
    name->setTextFormat(Qt::PlainText);

    auto *buttonRow = new QWidget(card);
    auto *buttons = new FlowLayout(buttonRow, 4, 4);
    buttons->setContentsMargins(0, 6, 0, 0);
    auto *makeDefault
        = cardButton(QStringLiteral("SetDefaultButton"), QStringLiteral("text"), card);
    makeDefault->setText(pick(u"Set Default", u"设为默认"));
    // Captures the profile by value, as the three handlers below do, since the list it comes from
    // is gone by the time of a click.
    connect(makeDefault, &QPushButton::clicked, this, [this, profile] { setDefault(profile); });
    auto *test = cardButton(QStringLiteral("TestConnectionButton"), QStringLiteral("text"), card);
    test->setText(pick(u"Test Connection", u"测试连接"));
    connect(test, &QPushButton::clicked, this, [this, profile] { testConnection(profile); });
    auto *edit = cardButton(QStringLiteral("EditProfileButton"), QStringLiteral("text"), card);
    edit->setText(pick(u"Edit Model Profile", u"编辑模型档案"));
    connect(edit, &QPushButton::clicked, this, [this, profile] { openEditor(profile); });
    auto *remove
        = cardButton(QStringLiteral("DeleteProfileButton"), QStringLiteral("danger-text"), card);
    remove->setText(pick(u"Delete", u"删除"));
    connect(remove, &QPushButton::clicked, this, [this, profile] { confirmDelete(profile); });
    for (QPushButton *button : {makeDefault, test, edit, remove})
        buttons->addWidget(button);
    layout->addWidget(buttonRow);
    return card;
}

// Locks the controls that could start another action while a connection test runs. The tile of the
// default model is left out because it has no click handler. The state follows from m_testing
// alone, so calling this again does no harm.
void PemmoModelSettingsScreen::refreshEnabled()
{
    const bool enabled = !m_testing;
    m_switchTile->setEnabled(enabled);
    m_switch->setEnabled(enabled);
    m_addTile->setEnabled(enabled);
    for (QWidget *card : profileCards()) {
        for (QPushButton *button : card->findChildren<QPushButton *>())
            button->setEnabled(enabled);
    }
}

void PemmoModelSettingsScreen::setTesting(bool testing)
{
    m_testing = testing;
    refreshEnabled();
}

// Turning the custom model on needs a default profile; turning it off does not. The switch has
// already moved when this runs, so each way out has to leave it showing what is really stored.
QCoro::Task<void> PemmoModelSettingsScreen::changeCustomModel(bool enabled)
{
    QPointer<PemmoModelSettingsScreen> self(this);
    if (enabled && !m_notifier.defaultProfile()) {
        // The request never reaches the notifier, so no change signal would bring the switch back.
        m_switch->setChecked(false);
        showSnack(pick(u"Create and save a model profile first", u"请先创建并保存一个模型档案"));
        emit flowFinished();
        co_return;
    }
    // Kept outside the try block so that the message can be shown after the test of self.
    std::optional<QString> failure;
    try {
        co_await m_notifier.setCustomModelEnabled(enabled);
    } catch (const std::exception &error) {
        logFailure("switch not changed", error);
        failure = failureText(error);
    }
    if (!self)
        co_return;
    if (failure)
        showSnack(pick(u"Could not change the custom model setting: ", u"自定义模型开关修改失败：")
                  + *failure);
    // After a failure the switch shows the stored state again.
    m_switch->setChecked(m_notifier.value() && m_notifier.value()->customModelEnabled);
    emit flowFinished();
}

// Opens the editor in a bottom sheet, empty for none or filled from the given profile, and waits
// until the sheet closes. Saving happens meanwhile in saveFromEditor(), possibly after several
// refused attempts, and its result arrives here as the value the sheet was popped with.
QCoro::Task<void> PemmoModelSettingsScreen::openEditor(std::optional<PemmoModelProfile> profile)
{
    QPointer<PemmoModelSettingsScreen> self(this);
    auto *editor = new PemmoModelProfileEditor(m_container.l10n(), std::move(profile));
    // The save coroutine can outlast the editor, for instance when the sheet is closed during a
    // save, so it gets a guarded pointer.
    QPointer<PemmoModelProfileEditor> guard(editor);
    connect(editor, &PemmoModelProfileEditor::saveRequested, this,
            [this, guard] { saveFromEditor(guard); });
    // The editor is the context object, so the connection ends with it. Popping without a value
    // gives an invalid QVariant, whose toBool() is false, so a cancelled edit shows no message.
    connect(editor->cancelButton(), &QPushButton::clicked, editor, [editor] {
        if (BottomSheet *sheet = BottomSheet::of(editor))
            sheet->pop();
    });
    BottomSheetOptions options;
    options.scrollControlled = true;
    const QVariant saved = co_await BottomSheet::show(this, editor, options);
    if (!self)
        co_return;
    if (saved.toBool())
        showSnack(pick(u"Model profile saved", u"模型档案已保存"));
    emit flowFinished();
}

// Checks the form, stores the profile and closes the sheet. A refused form shows its reason and
// returns with the sheet open and the button enabled, so the user can correct it and press Save
// again. It does not emit flowFinished(), because openEditor() does so once the sheet has closed.
QCoro::Task<void> PemmoModelSettingsScreen::saveFromEditor(QPointer<PemmoModelProfileEditor> editor)
{
    // The enabled state of the button doubles as the lock: a signal that arrives while a save is
    // running finds it disabled and is dropped.
    if (!editor || !editor->saveButton()->isEnabled())
        co_return;
    // With no configuration loaded this is false too, and a new profile is then created as the
    // default.
    const bool hasProfiles = m_notifier.value() && !m_notifier.value()->profiles.isEmpty();
    PemmoModelProfileEditor::Outcome outcome = editor->outcome(hasProfiles);
    switch (outcome.kind) {
    case PemmoModelProfileEditor::Outcome::Kind::MissingFields:
        showSnack(pick(u"Please fill in all required fields", u"请完整填写必填项"));
        co_return;
    case PemmoModelProfileEditor::Outcome::Kind::InvalidNumbers:
        showSnack(pick(u"Enter finite numbers and a timeout of at least 1 second",
                       u"请填写有效数值，超时不少于 1 秒"));
        co_return;
    case PemmoModelProfileEditor::Outcome::Kind::InvalidBaseUrl:
        showSnack(pick(u"Enter a base URL that starts with http:// or https://, such as "
                       u"https://api.example.com/v1",
                       u"请填写以 http:// 或 https:// 开头的 Base URL，例如 "
                       u"https://api.example.com/v1"));
        co_return;
    case PemmoModelProfileEditor::Outcome::Kind::Ready:
        break;
    }
    // One save at a time: a second press would store the new profile twice.
    editor->saveButton()->setEnabled(false);
    try {
        // Moving from outcome is fine even if the save fails, because another attempt reads the
        // form again. For a new profile that also means new identifiers.
        co_await m_notifier.saveProfile(std::move(outcome.profile), std::move(outcome.apiKey));
    } catch (const std::exception &error) {
        logFailure("profile not saved", error);
        // The editor stays open with what was typed, so nothing is lost.
        if (editor) {
            editor->saveButton()->setEnabled(true);
            showSnack(pick(u"Could not save the model profile: ", u"模型档案保存失败：")
                      + failureText(error));
        }
        co_return;
    }
    // With the editor gone the save still stands; there is just no sheet left to close.
    if (!editor)
        co_return;
    // The value true is what makes openEditor() show the success message.
    if (BottomSheet *sheet = BottomSheet::of(editor))
        sheet->pop(true);
}

// The profile is taken by value so that it lives in the coroutine. The change it asks for rebuilds
// the cards, which can delete the button and the captured copy while this is still waiting.
QCoro::Task<void> PemmoModelSettingsScreen::setDefault(PemmoModelProfile profile)
{
    QPointer<PemmoModelSettingsScreen> self(this);
    try {
        // Only the id is passed on, so the copy held by the card cannot overwrite newer values of
        // the profile.
        co_await m_notifier.setDefaultProfile(profile.id);
    } catch (const std::exception &error) {
        logFailure("default not changed", error);
        if (self) {
            showSnack(pick(u"Could not set the default model: ", u"默认模型设置失败：")
                      + failureText(error));
            emit flowFinished();
        }
        co_return;
    }
    if (!self)
        co_return;
    showSnack(pick(u"Model profile saved", u"模型档案已保存"));
    emit flowFinished();
}

// Asks before a deletion or a reset. It answers false both when the user declines and when the
// page has gone, so callers need to test self as well. After a refusal it emits flowFinished()
// itself; after a yes that is left to the caller.
QCoro::Task<bool> PemmoModelSettingsScreen::confirmDestructive(QString title, QString message,
                                                               QString confirmLabel)
{
    QPointer<PemmoModelSettingsScreen> self(this);
    ConfirmDialogOptions options;
    options.title = std::move(title);
    options.message = std::move(message);
    options.confirmLabel = std::move(confirmLabel);
    options.cancelLabel = pick(u"Cancel", u"取消");
    options.destructive = true;
    const bool yes = co_await confirmDialog(this, options);
    if (!self)
        co_return false;
    if (!yes)
        emit flowFinished();
    co_return yes;
}

// Deletes a profile after a question that names it. There are three endings to tell apart: an
// exception means that the deletion failed, a keyFailure in the result means that only the key
// could not be removed, and otherwise both went through.
QCoro::Task<void> PemmoModelSettingsScreen::confirmDelete(PemmoModelProfile profile)
{
    QPointer<PemmoModelSettingsScreen> self(this);
    const QString question = m_container.l10n().isChinese()
        ? QStringLiteral("确定删除模型档案「") + profile.name + QStringLiteral("」吗？")
        : QStringLiteral("Delete model profile \"") + profile.name + QStringLiteral("\"?");
    const bool yes = co_await confirmDestructive(pick(u"Delete Model Profile", u"删除模型档案"),
                                                 question, pick(u"Delete", u"删除"));
    // No flowFinished() here, since confirmDestructive() has emitted it for a refusal.
    if (!self || !yes)
        co_return;
    std::optional<PemmoModelRemoval> removal;
    try {
        QCoro::Task<PemmoModelRemoval> deleting = m_notifier.deleteProfile(profile.id);
        PemmoModelRemoval done = co_await deleting;
        removal = std::move(done);
    } catch (const std::exception &error) {
        logFailure("profile not deleted", error);
        if (self) {
            showSnack(pick(u"Could not delete the model profile: ", u"模型档案删除失败：")
                      + failureText(error));
            emit flowFinished();
        }
        co_return;
    }
    if (!self)
        co_return;
    // The optional is set by now, because the catch block returns.
    if (removal->keyFailure) {
        // The profile is gone; its key is not, and the user hears so.
        logFailure("key of the deleted profile left in the keyring", *removal->keyFailure);
        const QString why = failureText(*removal->keyFailure);
        // The wording follows what is known: with the keyring unavailable nobody can tell whether
        // the key is still there, while after other failures it is said to stay.
        showSnack(removal->keyFailure->reason() == SecureKeyStoreError::Reason::Unavailable
                      ? pick(u"Model profile deleted, but its API key could not be reached: ",
                             u"模型档案已删除，但无法访问它的 API Key：")
                          + why
                      : pick(u"Model profile deleted, but its API key stays in the system "
                             u"keyring: ",
                             u"模型档案已删除，但它的 API Key 仍留在系统密钥环中：")
                          + why);
    } else {
        showSnack(pick(u"Model profile deleted", u"模型档案已删除"));
    }
    emit flowFinished();
}

// Reached from the error view, when the stored settings cannot be read. A reset can succeed and
// still leave keys behind, so its message is put together from up to two parts: keys that could
// not be removed, and keys that could no longer be found.
QCoro::Task<void> PemmoModelSettingsScreen::confirmReset()
{
    QPointer<PemmoModelSettingsScreen> self(this);
    const bool yes = co_await confirmDestructive(
        pick(u"Reset Model Settings", u"重置模型设置"),
        pick(u"The stored model settings cannot be read. Reset them? The saved model profiles "
             u"and their API keys are deleted, and Pemmo answers without your own model until "
             u"you add one again.",
             u"已保存的模型设置无法读取。要重置吗？已保存的模型档案和它们的 API Key "
             u"会被删除，在你重新添加之前，Pemmo不会使用你自己的模型。"),
        pick(u"Reset", u"重置"));
    if (!self || !yes)
        co_return;
    std::optional<QString> failure;
    PemmoModelRemoval removal;
    try {
        QCoro::Task<PemmoModelRemoval> resetting = m_notifier.resetConfiguration();
        PemmoModelRemoval done = co_await resetting;
        removal = std::move(done);
    } catch (const std::exception &error) {
        logFailure("configuration not reset", error);
        failure = failureText(error);
    }
    if (!self)
        co_return;
    // An exception means that the reset itself failed, so there is nothing to say about leftover
    // keys.
    if (failure) {
        showSnack(pick(u"Could not reset the model settings: ", u"模型设置重置失败：") + *failure);
        emit flowFinished();
        co_return;
    }
    // The settings are gone; keys that the keyring kept, and keys the
    // damaged settings no longer named, are told.
    const bool zh = m_container.l10n().isChinese();
    // With two keys out of reach and one not found, the English message reads "Model settings
    // reset, but 2 API keys could not be reached: ", the reason, "; " and then the sentence about
    // the 1 profile. Only numbers are told, never a key reference.
    QStringList told;
    if (removal.keyFailure) {
        logFailure("keys of the reset settings left in the keyring", *removal.keyFailure);
        const QString why = failureText(*removal.keyFailure);
        const qsizetype left = removal.keysLeft.size();
        if (removal.keyFailure->reason() == SecureKeyStoreError::Reason::Unavailable) {
            told << (zh ? QStringLiteral("无法访问 %1 个 API Key：").arg(left)
                        : (left == 1 ? QStringLiteral("1 API key could not be reached: ")
                                     : QStringLiteral("%1 API keys could not be reached: ")
                                           .arg(left)))
                    + why;
        } else {
            told << (zh ? QStringLiteral("有 %1 个 API Key 仍留在系统密钥环中：").arg(left)
                        : (left == 1 ? QStringLiteral("1 API key stays in the system keyring: ")
                                     : QStringLiteral("%1 API keys stay in the system keyring: ")
                                           .arg(left)))
                    + why;
        }
    }
    // Independent of the branch above, so both parts can appear in one message. A count of zero
    // adds nothing.
    if (const int lost = removal.keysNotFound; lost > 0) {
        Logger::log(QStringLiteral("[PemmoModel][Warning] keys of %1 profiles of the reset "
                                   "settings not found: their key references were unreadable")
                        .arg(lost));
        told << (zh ? QStringLiteral("有 %1 个模型档案的 API Key 无法找到（损坏的设置里已没有它的"
                                     "记录），可能仍留在系统密钥环中")
                          .arg(lost)
                    : (lost == 1 ? QStringLiteral("the API key of 1 profile could not be found (the "
                                                  "damaged settings no longer name it) and may "
                                                  "stay in the system keyring")
                                 : QStringLiteral("the API keys of %1 profiles could not be found "
                                                  "(the damaged settings no longer name them) and "
                                                  "may stay in the system keyring")
                                       .arg(lost)));
    }
    if (told.isEmpty())
        showSnack(pick(u"Model settings reset", u"模型设置已重置"));
    else
        showSnack((zh ? QStringLiteral("模型设置已重置，但") : QStringLiteral("Model settings reset, but "))
                  + told.join(zh ? QStringLiteral("；") : QStringLiteral("; ")));
    emit flowFinished();
}

// Tries a profile against its service, with the stored key if there is one and otherwise with a
// key typed for the occasion. The typed key goes to the test and is not saved. The profile is a
// copy, so the test keeps its values even if the cards are rebuilt meanwhile.
QCoro::Task<void> PemmoModelSettingsScreen::testConnection(PemmoModelProfile profile)
{
    QPointer<PemmoModelSettingsScreen> self(this);
    std::optional<QString> key;
    try {
        key = co_await m_notifier.store().readApiKey(profile);
    } catch (const std::exception &error) {
        // The user can still type the key for this one test.
        logFailure("stored key unreadable", error);
    }
    if (!self)
        co_return;
    // A missing, blank or unreadable key all lead to the same prompt.
    if (!key || key->trimmed().isEmpty()) {
        auto *dialog
            = new PemmoKeyPromptDialog(this, pick(u"Test Connection", u"测试连接"),
                                       pick(u"Re-enter only when you want to update the API key",
                                            u"如需更新 API Key，请重新输入"),
                                       pick(u"Cancel", u"取消"), pick(u"Confirm", u"确认"));
        key = co_await PemmoKeyPromptDialog::ask(dialog);
        if (!self)
            co_return;
    }
    // Asked again because the prompt may have been cancelled or left blank.
    if (!key || key->trimmed().isEmpty()) {
        showSnack(pick(u"Please provide a valid API key", u"请提供可用的 API Key"));
        emit flowFinished();
        co_return;
    }

    // Set only after the prompt, so the early returns above cannot leave the controls locked. From
    // here on both success and a caught exception have to reach setTesting(false).
    setTesting(true);
    QString message;
    try {
        const NativeLlmConnectionResult result = co_await m_notifier.testProfile(profile, *key);
        message = m_container.l10n().isChinese() ? QStringLiteral("连接成功，耗时 ")
                + QString::number(result.elapsedMs) + QStringLiteral(" ms")
                                                 : QStringLiteral("Connection successful in ")
                + QString::number(result.elapsedMs) + QStringLiteral(" ms");
    } catch (const std::exception &error) {
        // A web page's markup tells the user nothing: what came back, in words.
        const ModelFailure failure = NativeLlmRepository::describeFailure(error, *key);
        // Failures other than a web page show their own text, passed through redactKey() because a
        // service may repeat the key it was sent in its error.
        message = pick(u"Connection failed: ", u"连接失败：")
            + (failure.kind == ModelFailure::Kind::WebPage
                   ? AssistantNotifier::modelFailureReason(failure, m_container.l10n())
                   : redactKey(errorText(error), *key));
    }
    if (!self)
        co_return;
    showSnack(message);
    setTesting(false);
    emit flowFinished();
}

// Picks the words for the snack bar. The pointer form of dynamic_cast gives null for other
// exceptions, which then fall through to the general text. Callers pass the original exception to
// logFailure(), so the detail is not lost.
QString PemmoModelSettingsScreen::failureText(const std::exception &error) const
{
    // The keyring's own text is D-Bus talk; the log keeps it.
    if (const auto *keyring = dynamic_cast<const SecureKeyStoreError *>(&error))
        return keyringFailureText(*keyring, m_container.l10n());
    return errorText(error);
}

// Leaves the hiding of a key to the repository, so that there is one rule for it.
QString PemmoModelSettingsScreen::redactKey(QString text, const QString &apiKey)
{
    return NativeLlmRepository::redactKey(std::move(text), apiKey);
}

namespace {

// A free function because the options have to be complete before the base class is constructed,
// when no member of the dialog can be used yet. The password option is set because the field takes
// a key.
TextPromptDialog::Options keyPromptOptions(const QString &title, const QString &hint,
                                           const QString &cancel, const QString &confirm)
{
    TextPromptDialog::Options options;
    options.title = title;
    options.message = QStringLiteral("API Key");
    options.fieldName = QStringLiteral("TestApiKeyField");
    options.hint = hint;
    options.cancelLabel = cancel;
    options.confirmLabel = confirm;
    options.password = true;
    options.spacing = 14;
    options.wrapTitle = false;
    options.wrapMessage = false;
    return options;
}

} // namespace

PemmoKeyPromptDialog::PemmoKeyPromptDialog(QWidget *parent, const QString &title,
                                           const QString &hint, const QString &cancel,
                                           const QString &confirm)
    : TextPromptDialog(parent, keyPromptOptions(title, hint, cancel, confirm))
{
}

// Not a coroutine itself: it passes on the base class's task. The narrower parameter type makes
// sure that only a key prompt is asked this way.
QCoro::Task<std::optional<QString>> PemmoKeyPromptDialog::ask(PemmoKeyPromptDialog *dialog)
{
    return TextPromptDialog::ask(dialog, true);
}
