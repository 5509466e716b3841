/*
 * Shows one of three views in a sheet: a progress indicator, a sign-in and sign-up form, or the
 * details and password tools of the signed-in account. Handlers change member state such as the
 * mode, busy flag and error text, then call refresh(), which derives the widgets from that state
 * and the auth notifier's session. Buttons that start account work go through runAction(), which
 * locks them meanwhile and turns a failure into the error text. Phone, email, display name and
 * mode form a draft that is loaded once at construction and saved after typing pauses, on a mode
 * switch and on destruction. Coroutines that touch the sheet after a co_await first check that it
 * still exists.
 */
#include "widgets/account_security_sheet.h"

#include "app/app_container.h"
#include "providers/auth_provider.h"
#include "repositories/assistant_event_logger.h"
#include "repositories/auth_repository.h"
#include "services/backend_auth_store.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/app_error.h"
#include "widgets/bottom_sheet.h"
#include "widgets/snackbar.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Quiet time after the last edit before the draft is saved. Each further edit restarts the wait,
// so edits at 0, 100 and 200 ms lead to one save at about 450 ms.
constexpr int kDraftDelayMs = 250;

// Cuts the first "Exception: " found anywhere in the text, so "Exception: no network" becomes "no
// network". The 11 in remove() is the length of that marker, including the colon and the space,
// and must change with it. Text without the marker comes back as it was.
QString withoutExceptionPrefix(QString text)
{
    const qsizetype at = text.indexOf(QLatin1String("Exception: "));
    if (at >= 0)
        text.remove(at, 11);
    return text;
}

// Returned without text. retranslate() supplies the caption, so a new label made here needs a line
// there too.
QLabel *fieldLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setProperty("role", QStringLiteral("secondary"));
    return label;
}

// An empty variant leaves the property unset, which gives the button its default look. The caption
// comes later, from retranslate() or, where it depends on the mode or the account, from refresh().
QPushButton *button(const QString &variant, QWidget *parent)
{
    auto *b = new QPushButton(parent);
    if (!variant.isEmpty())
        b->setProperty("variant", variant);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Label for errors, debug codes and the verification result. It starts hidden, and refresh() sets
// its text, colour and visibility together, so a theme change is picked up at the next refresh.
// Selectable text lets the user copy a code or message with the mouse.
QLabel *coloredLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->hide();
    return label;
}

} // namespace

// The input fields are created here, ahead of the views, because the build functions only place
// them in layouts, which then reparent them. Both build functions have to run before
// retranslate(), since that and the refresh() it ends with dereference the labels and buttons they
// create.
AccountSecuritySheet::AccountSecuritySheet(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_draftTimer(new QTimer(this))
    , m_title(new QLabel(this))
    , m_loadingView(new QWidget(this))
    , m_signedOutView(new QWidget(this))
    , m_signedInView(new QWidget(this))
    , m_phone(new QLineEdit(this))
    , m_email(new QLineEdit(this))
    , m_code(new QLineEdit(this))
    , m_displayName(new QLineEdit(this))
    , m_password(new QLineEdit(this))
    , m_newPassword(new QLineEdit(this))
    , m_currentPassword(new QLineEdit(this))
{
    setObjectName(QStringLiteral("AccountSecuritySheet"));
    m_draftTimer->setSingleShot(true);
    m_draftTimer->setInterval(kDraftDelayMs);
    // The returned task is dropped on purpose: a QCoro task starts running when called and
    // finishes without anyone awaiting it.
    connect(m_draftTimer, &QTimer::timeout, this, [this] { persistDraft(); });

    m_phone->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    for (QLineEdit *secret : {m_password, m_newPassword, m_currentPassword})
        secret->setEchoMode(QLineEdit::Password);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 8, 24, 24);
    layout->setSpacing(12);
    m_title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
    layout->addWidget(m_title);

    auto *loadingLayout = new QVBoxLayout(m_loadingView);
    auto *progress = new QProgressBar(m_loadingView);
    // An empty range makes Qt show a busy animation instead of a percentage.
    progress->setRange(0, 0);
    progress->setFixedWidth(120);
    loadingLayout->addWidget(progress, 0, Qt::AlignCenter);
    layout->addWidget(m_loadingView);

    buildSignedOutView();
    buildSignedInView();
    layout->addWidget(m_signedOutView);
    layout->addWidget(m_signedInView);
    layout->addStretch(1);

    // Only the fields that belong to the draft are watched. The code and the passwords are left
    // out, so they neither trigger a save nor get stored.
    for (QLineEdit *field : {m_phone, m_email, m_displayName})
        connect(field, &QLineEdit::textChanged, this, &AccountSecuritySheet::scheduleDraftSave);

    AuthNotifier &auth = m_container.authController();
    connect(&auth, &AuthNotifier::changed, this, &AccountSecuritySheet::refresh);
    connect(&m_container.locale(), &LocaleNotifier::changed, this,
            &AccountSecuritySheet::retranslate);

    // retranslate() ends in refresh(), which gives the sheet its first consistent state.
    // restoreDraft() may finish later, and it refreshes again once the stored values are in.
    retranslate();
    restoreDraft();
    loadDevMode();
}

// Saves directly instead of waiting for the timer, so edits from the last 250 ms are kept. If the
// draft was not loaded yet, saving is skipped, because the fields would not reflect it and would
// overwrite what is stored. The fields are still alive here, as QWidget deletes its children after
// this body.
AccountSecuritySheet::~AccountSecuritySheet()
{
    m_draftTimer->stop();
    if (m_draftRestored)
        persistDraft(); // completes at once: the draft lives in the preferences
}

// Completes when the bottom sheet's own task does. The window under the sheet is remembered
// beforehand so showSnackBar() can put messages there; a null parent leaves it empty.
QCoro::Task<void> AccountSecuritySheet::show(QWidget *parent, AppContainer &container)
{
    auto *sheet = new AccountSecuritySheet(container);
    sheet->m_host = parent ? parent->window() : nullptr;
    BottomSheetOptions options;
    options.scrollControlled = true;
    auto shown = BottomSheet::show(parent, sheet, options);
    co_await std::move(shown);
}

// These names are stored in the draft and also form the chips' object names. Renaming one makes
// drafts saved under the old name fall back to the phone mode. PhoneCode leaves the switch and
// shares the final return, so a value outside the enum gets a name as well.
QString AccountSecuritySheet::modeName(AuthMode mode)
{
    switch (mode) {
    case AuthMode::EmailCode:
        return QStringLiteral("emailCode");
    case AuthMode::Password:
        return QStringLiteral("password");
    case AuthMode::PhoneCode:
        break;
    }
    return QStringLiteral("phoneCode");
}

// Looks the name up through modeName(), so the two directions cannot drift apart. An unknown name
// gives PhoneCode. A new mode has to be added to this list, or its drafts will not be recognised.
AccountSecuritySheet::AuthMode AccountSecuritySheet::authModeFromDraft(const QString &name)
{
    for (AuthMode mode : {AuthMode::PhoneCode, AuthMode::EmailCode, AuthMode::Password}) {
        if (modeName(mode) == name)
            return mode;
    }
    return AuthMode::PhoneCode;
}

// The enum value is the array index. retranslate() and refresh() use plain indices 0, 1 and 2, so
// the enum has to keep the order phone, email, password.
QPushButton *AccountSecuritySheet::modeChip(AuthMode mode) const
{
    return m_chips[int(mode)];
}

QString AccountSecuritySheet::pick(const char16_t *english, const char16_t *chinese) const
{
    return m_container.l10n().pick(english, chinese);
}

// Builds the form for all three modes at once; refresh() hides the parts the current mode does not
// use. The code field is missing from the layout here because both views share it and refresh()
// puts it in place.
void AccountSecuritySheet::buildSignedOutView()
{
    auto *layout = new QVBoxLayout(m_signedOutView);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_modeDescription = new QLabel(m_signedOutView);
    m_modeDescription->setProperty("role", QStringLiteral("secondary"));
    m_modeDescription->setWordWrap(true);
    layout->addWidget(m_modeDescription);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(8);
    for (AuthMode mode : {AuthMode::PhoneCode, AuthMode::EmailCode, AuthMode::Password}) {
        auto *chip = new QPushButton(m_signedOutView);
        chip->setObjectName(QStringLiteral("modeChip_") + modeName(mode));
        // A click toggles a checkable button by itself, so clicking the selected chip would clear
        // it. The clicked handler ends in refresh(), which sets the checked state from m_mode
        // again and keeps exactly one chip selected.
        chip->setCheckable(true);
        chip->setCursor(Qt::PointingHandCursor);
        connect(chip, &QPushButton::clicked, this, [this, mode] { switchMode(mode); });
        m_chips[int(mode)] = chip;
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    layout->addLayout(chips);

    // Takes the label pointer by reference to fill in the member, and returns the surrounding box
    // so that refresh() can hide caption and field in one step.
    const auto labelled = [this, layout](QLabel *&label, QLineEdit *field) {
        auto *box = new QWidget(m_signedOutView);
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        boxLayout->setSpacing(4);
        label = fieldLabel(box);
        boxLayout->addWidget(label);
        boxLayout->addWidget(field);
        layout->addWidget(box);
        return box;
    };
    m_phoneBox = labelled(m_phoneLabel, m_phone);
    m_emailBox = labelled(m_emailLabel, m_email);
    m_passwordBox = labelled(m_passwordLabel, m_password);

    m_codeBox = new QWidget(m_signedOutView);
    auto *codeLayout = new QVBoxLayout(m_codeBox);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(4);
    m_codeLabel = fieldLabel(m_codeBox);
    codeLayout->addWidget(m_codeLabel);
    // Kept as a member because refresh() inserts the code field at position 0, to the left of the
    // send button.
    m_codeRow = new QHBoxLayout;
    m_codeRow->setSpacing(8);
    m_sendCode = button(QStringLiteral("tonal"), m_codeBox);
    connect(m_sendCode, &QPushButton::clicked, this,
            [this] { runAction([this] { return sendAuthCode(); }); });
    m_codeRow->addWidget(m_sendCode);
    codeLayout->addLayout(m_codeRow);
    // The display name sits inside the code box and so disappears with it in password mode, where
    // no sign-up is offered.
    m_displayNameLabel = fieldLabel(m_codeBox);
    codeLayout->addSpacing(6);
    codeLayout->addWidget(m_displayNameLabel);
    codeLayout->addWidget(m_displayName);
    layout->addWidget(m_codeBox);

    m_signInDebugLabel = coloredLabel(m_signedOutView);
    layout->addWidget(m_signInDebugLabel);
    m_signedOutError = coloredLabel(m_signedOutView);
    layout->addWidget(m_signedOutError);

    m_passwordLogin = button(QString(), m_signedOutView);
    connect(m_passwordLogin, &QPushButton::clicked, this,
            [this] { runAction([this] { return loginWithPassword(); }); });
    layout->addWidget(m_passwordLogin);
    m_codeButtons = new QWidget(m_signedOutView);
    auto *codeButtons = new QHBoxLayout(m_codeButtons);
    codeButtons->setContentsMargins(0, 0, 0, 0);
    codeButtons->setSpacing(12);
    m_codeLogin = button(QStringLiteral("outlined"), m_codeButtons);
    m_signup = button(QString(), m_codeButtons);
    connect(m_codeLogin, &QPushButton::clicked, this,
            [this] { runAction([this] { return loginWithCode(); }); });
    connect(m_signup, &QPushButton::clicked, this,
            [this] { runAction([this] { return signupWithCode(); }); });
    codeButtons->addWidget(m_codeLogin, 1);
    codeButtons->addWidget(m_signup, 1);
    layout->addWidget(m_codeButtons);
}

// The password section serves accounts with a phone number and the email-only box the others;
// refresh() shows one of them. Each has its own error label, so a failure is visible in either
// case. Sign-out lies outside both and stays available to every account.
void AccountSecuritySheet::buildSignedInView()
{
    auto *layout = new QVBoxLayout(m_signedInView);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto *accountRow = new QHBoxLayout;
    accountRow->setSpacing(12);
    m_avatar = new QLabel(m_signedInView);
    m_avatar->setFixedSize(48, 48);
    accountRow->addWidget(m_avatar);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    m_name = new QLabel(m_signedInView);
    m_name->setProperty("role", QStringLiteral("title"));
    m_contact = new QLabel(m_signedInView);
    m_contact->setProperty("role", QStringLiteral("secondary"));
    names->addWidget(m_name);
    names->addWidget(m_contact);
    accountRow->addLayout(names, 1);
    layout->addLayout(accountRow);

    auto *status = new QVBoxLayout;
    status->setSpacing(2);
    m_verifiedLabel = new QLabel(m_signedInView);
    m_passwordStatus = new QLabel(m_signedInView);
    m_passwordStatus->setProperty("role", QStringLiteral("secondary"));
    status->addWidget(m_verifiedLabel);
    status->addWidget(m_passwordStatus);
    layout->addLayout(status);

    m_passwordSection = new QWidget(m_signedInView);
    auto *section = new QVBoxLayout(m_passwordSection);
    section->setContentsMargins(0, 6, 0, 0);
    section->setSpacing(8);
    auto *actions = new QHBoxLayout;
    actions->setSpacing(12);
    m_sendSetPasswordCode = button(QStringLiteral("tonal"), m_passwordSection);
    m_verifyPassword = button(QStringLiteral("outlined"), m_passwordSection);
    connect(m_sendSetPasswordCode, &QPushButton::clicked, this, [this] {
        // Only a phone account has a password; otherwise nothing at all.
        const std::optional<AuthSession> &session = m_container.authController().session();
        if (session && !session->user.phone.isEmpty())
            runAction([this] { return sendSetPasswordCode(); });
    });
    connect(m_verifyPassword, &QPushButton::clicked, this,
            [this] { runAction([this] { return verifyCurrentPassword(); }); });
    actions->addWidget(m_sendSetPasswordCode, 1);
    actions->addWidget(m_verifyPassword, 1);
    section->addLayout(actions);
    m_setupCodeLabel = fieldLabel(m_passwordSection);
    section->addWidget(m_setupCodeLabel);
    // Starts empty. refresh() moves the shared code field here once there is a session.
    m_setupCodeSlot = new QVBoxLayout;
    m_setupCodeSlot->setContentsMargins(0, 0, 0, 0);
    section->addLayout(m_setupCodeSlot);
    m_newPasswordLabel = fieldLabel(m_passwordSection);
    section->addWidget(m_newPasswordLabel);
    section->addWidget(m_newPassword);
    m_setPasswordDebugLabel = coloredLabel(m_passwordSection);
    section->addWidget(m_setPasswordDebugLabel);
    m_signedInError = coloredLabel(m_passwordSection);
    section->addWidget(m_signedInError);
    m_setPassword = button(QString(), m_passwordSection);
    connect(m_setPassword, &QPushButton::clicked, this,
            [this] { runAction([this] { return setPassword(); }); });
    section->addWidget(m_setPassword);
    m_currentPasswordLabel = fieldLabel(m_passwordSection);
    section->addSpacing(6);
    section->addWidget(m_currentPasswordLabel);
    section->addWidget(m_currentPassword);
    m_verificationLabel = coloredLabel(m_passwordSection);
    section->addWidget(m_verificationLabel);
    layout->addWidget(m_passwordSection);

    m_emailOnlyBox = new QWidget(m_signedInView);
    auto *emailOnly = new QVBoxLayout(m_emailOnlyBox);
    emailOnly->setContentsMargins(0, 6, 0, 0);
    m_emailOnlyNote = new QLabel(m_emailOnlyBox);
    m_emailOnlyNote->setWordWrap(true);
    m_emailOnlyNote->setProperty("role", QStringLiteral("secondary"));
    emailOnly->addWidget(m_emailOnlyNote);
    m_emailOnlyError = coloredLabel(m_emailOnlyBox);
    emailOnly->addWidget(m_emailOnlyError);
    layout->addWidget(m_emailOnlyBox);

    m_logout = button(QStringLiteral("outlined"), m_signedInView);
    connect(m_logout, &QPushButton::clicked, this,
            [this] { runAction([this] { return logout(); }); });
    layout->addSpacing(6);
    layout->addWidget(m_logout);
}

// Sets the captions that depend on the language alone. Those that also depend on the mode or the
// account are set in refresh(), so the call at the end is needed for a language change to reach
// them.
void AccountSecuritySheet::retranslate()
{
    m_title->setText(pick(u"Account & Security", u"账号与安全"));
    m_chips[0]->setText(pick(u"Phone", u"手机号"));
    m_chips[1]->setText(pick(u"Email", u"邮箱"));
    m_chips[2]->setText(pick(u"Password", u"密码"));
    m_phoneLabel->setText(pick(u"Phone Number", u"手机号"));
    m_emailLabel->setText(pick(u"Email", u"邮箱"));
    m_email->setPlaceholderText(pick(u"Enter email address", u"请输入邮箱地址"));
    m_passwordLabel->setText(pick(u"Password Login", u"密码登录"));
    m_codeLabel->setText(pick(u"Verification Code", u"验证码"));
    m_sendCode->setText(pick(u"Send Code", u"发送验证码"));
    m_displayNameLabel->setText(
        pick(u"Display name (optional for sign up)", u"昵称（注册时可选）"));
    m_passwordLogin->setText(pick(u"Password Login", u"密码登录"));
    m_setupCodeLabel->setText(pick(u"Password Setup Code", u"设置密码验证码"));
    m_newPasswordLabel->setText(
        pick(u"New Password (at least 8 characters)", u"新密码（至少 8 位）"));
    m_verifyPassword->setText(pick(u"Verify Current Password", u"验证当前密码"));
    m_currentPasswordLabel->setText(
        pick(u"Enter current password for secondary verification", u"输入当前密码以做二次验证"));
    m_emailOnlyNote->setText(
        pick(u"Email-only accounts do not support password setup or reset yet. Please keep "
             u"using email verification codes.",
             u"邮箱账号暂不支持设置或重置密码，请使用邮箱验证码登录。"));
    m_logout->setText(pick(u"Sign Out", u"退出登录"));
    refresh();
}

// Can be called at any time after construction and repeatedly, as it rebuilds the display from
// current state. While the notifier is loading, both account views are hidden, whether or not
// there is a session.
void AccountSecuritySheet::refresh()
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    const AuthNotifier &auth = m_container.authController();
    const bool loading = auth.isLoading();
    const std::optional<AuthSession> &session = auth.session();
    m_loadingView->setVisible(loading);
    m_signedOutView->setVisible(!loading && !session);
    m_signedInView->setVisible(!loading && session.has_value());

    const QString error = m_errorText.value_or(QString());
    const QString errorStyle = QStringLiteral("color: %1;").arg(scheme.error.name());
    const QString debugStyle = QStringLiteral("color: %1;").arg(scheme.tertiary.name());
    // All three labels get the same error; the user sees the one whose container is currently
    // shown.
    for (QLabel *label : {m_signedOutError, m_signedInError, m_emailOnlyError}) {
        label->setText(error);
        label->setStyleSheet(errorStyle);
        label->setVisible(m_errorText.has_value());
    }

    // Signed out.
    const bool email = m_mode == AuthMode::EmailCode;
    const bool password = m_mode == AuthMode::Password;
    switch (m_mode) {
    case AuthMode::PhoneCode:
        m_modeDescription->setText(pick(u"Use a phone verification code to sign in or sign up",
                                        u"使用手机号验证码登录或注册"));
        break;
    case AuthMode::EmailCode:
        m_modeDescription->setText(pick(u"Use an email verification code to sign in or sign up",
                                        u"使用邮箱验证码登录或注册"));
        break;
    case AuthMode::Password:
        m_modeDescription->setText(
            pick(u"Sign in with phone number and password", u"使用手机号和密码登录"));
        break;
    }
    for (int i = 0; i < 3; ++i) {
        const bool selected = i == int(m_mode);
        m_chips[i]->setChecked(selected);
        m_chips[i]->setStyleSheet(
            QStringLiteral("QPushButton { min-height: 32px; padding: 0 16px; border-radius: 8px;"
                           " font-weight: 600; background: %1; color: %2; border: 1px solid %3; }")
                .arg(selected ? scheme.secondaryContainer.name() : QStringLiteral("transparent"),
                     selected ? scheme.onSecondaryContainer.name() : scheme.onSurfaceVariant.name(),
                     selected ? scheme.secondaryContainer.name() : scheme.outline.name()));
    }
    // Phone mode shows phone and code, email mode shows email and code, and password mode shows
    // phone and password.
    m_phoneBox->setVisible(!email);
    m_emailBox->setVisible(email);
    m_passwordBox->setVisible(password);
    m_codeBox->setVisible(!password);
    m_code->setPlaceholderText(email ? pick(u"Enter verification code", u"请输入邮箱验证码")
                                     : QString());
    m_signInDebugLabel->setText(pick(u"Debug code: ", u"开发调试验证码：")
                                + m_signInDebugCode.value_or(QString()));
    m_signInDebugLabel->setStyleSheet(debugStyle);
    m_signInDebugLabel->setVisible(m_devMode && m_signInDebugCode.has_value());
    m_passwordLogin->setVisible(password);
    m_codeButtons->setVisible(!password);
    m_codeLogin->setText(email ? pick(u"Email Login", u"邮箱登录")
                               : pick(u"Code Login", u"验证码登录"));
    m_signup->setText(email ? pick(u"Sign Up with Email", u"邮箱注册")
                            : pick(u"Sign Up", u"注册账号"));

    // The one code field sits in whichever view shows.
    if (session) {
        // indexOf() is negative when the field is not in this layout. Without the check each
        // refresh would add it again and disturb it while the user types. Adding it to one layout
        // takes it out of the other, since it is a single widget.
        if (m_setupCodeSlot->indexOf(m_code) < 0)
            m_setupCodeSlot->addWidget(m_code);
    } else if (m_codeRow->indexOf(m_code) < 0) {
        m_codeRow->insertWidget(0, m_code, 1);
    }

    // Signed in.
    if (session) {
        const AuthUser &user = session->user;
        const qreal ratio = devicePixelRatioF();
        // The pixmap is sized in device pixels but painted in logical ones: at a ratio of 1.5 it
        // is 72 pixels wide while the circle is still drawn as 48. The 24-wide icon is centred by
        // an offset of (48 - 24) / 2 = 12.
        QPixmap avatar(qRound(48 * ratio), qRound(48 * ratio));
        avatar.setDevicePixelRatio(ratio);
        avatar.fill(Qt::transparent);
        {
            // The inner block ends the painter before the pixmap is handed to the label.
            QPainter painter(&avatar);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(scheme.primaryContainer);
            painter.drawEllipse(QRectF(0, 0, 48, 48));
            painter.drawPixmap(12, 12,
                               MaterialIcons::pixmap(QStringLiteral("person"),
                                                     scheme.onPrimaryContainer, 24, ratio));
        }
        m_avatar->setPixmap(avatar);
        m_name->setText(user.displayName.isEmpty() ? pick(u"Unnamed User", u"未命名用户")
                                                   : user.displayName);
        m_contact->setText(user.phone.isEmpty() ? user.email : user.phone);
        // A verified phone first; an e-mail only when its verification time
        // is really there.
        if (user.phoneVerifiedAt)
            m_verifiedLabel->setText(pick(u"Phone Verified", u"手机号已验证"));
        else if (user.emailVerifiedAt)
            m_verifiedLabel->setText(pick(u"Email Verified", u"邮箱已验证"));
        else
            m_verifiedLabel->clear();
        m_verifiedLabel->setVisible(user.phoneVerifiedAt || user.emailVerifiedAt);
        m_passwordStatus->setText(user.hasPassword ? pick(u"Password set", u"已设置密码")
                                                   : pick(u"No password set", u"未设置密码"));
        const bool phone = !user.phone.isEmpty();
        m_passwordSection->setVisible(phone);
        m_emailOnlyBox->setVisible(!phone);
        m_sendSetPasswordCode->setText(
            user.hasPassword ? pick(u"Send Password Reset Code", u"发送重置密码验证码")
                             : pick(u"Send Password Setup Code", u"发送设置密码验证码"));
        m_setPassword->setText(user.hasPassword ? pick(u"Update Password", u"更新密码")
                                                : pick(u"Set Password", u"设置密码"));
    }
    m_setPasswordDebugLabel->setText(pick(u"Debug code: ", u"开发调试验证码：")
                                     + m_setPasswordDebugCode.value_or(QString()));
    m_setPasswordDebugLabel->setStyleSheet(debugStyle);
    m_setPasswordDebugLabel->setVisible(m_devMode && m_setPasswordDebugCode.has_value());
    m_verificationLabel->setText(m_verificationMessage.value_or(QString()));
    m_verificationLabel->setStyleSheet(QStringLiteral("color: %1;").arg(scheme.primary.name()));
    m_verificationLabel->setVisible(m_verificationMessage.has_value());

    // Disabling these while an action runs prevents a second one from being started by a click. A
    // refresh triggered by the notifier in the meantime keeps them disabled, because m_busy is
    // still set.
    for (QPushButton *action : {m_sendCode, m_codeLogin, m_signup, m_passwordLogin,
                                m_sendSetPasswordCode, m_verifyPassword, m_setPassword, m_logout})
        action->setEnabled(!m_busy);
}

// The debug code and error belong to the previous mode's attempt, so they are dropped, while the
// typed text stays. The draft is saved at once, without the typing delay.
void AccountSecuritySheet::switchMode(AuthMode mode)
{
    m_mode = mode;
    m_signInDebugCode.reset();
    m_errorText.reset();
    refresh();
    persistDraft();
}

QCoro::Task<void> AccountSecuritySheet::restoreDraft()
{
    QPointer<AccountSecuritySheet> self(this);
    auto load = m_container.backendAuthStore().loadFormDraft();
    const AuthFormDraft draft = co_await std::move(load);
    if (!self)
        co_return;
    // Set before the fields are filled, so their textChanged signals may start the save timer.
    // That save runs later from the event loop, when m_mode is restored too, and writes the loaded
    // values back.
    m_draftRestored = true;
    m_phone->setText(draft.phone);
    m_email->setText(draft.email);
    m_displayName->setText(draft.displayName);
    m_mode = authModeFromDraft(draft.authMode);
    refresh();
}

// A missing preference counts as off. The flag only controls whether refresh() shows debug codes.
void AccountSecuritySheet::loadDevMode()
{
    m_devMode = m_container.preferences().getBool(QStringLiteral("is_dev_mode")).value_or(false);
    refresh();
}

// Edits before the draft is loaded are ignored, since saving then could replace the stored draft
// with a half-filled form. start() on a running timer restarts it.
void AccountSecuritySheet::scheduleDraftSave()
{
    if (!m_draftRestored)
        return;
    m_draftTimer->start();
}

// Reads the widgets before its first suspension and touches nothing of the sheet afterwards. That
// is why it needs no QPointer check and can be called from the destructor.
QCoro::Task<void> AccountSecuritySheet::persistDraft()
{
    AuthFormDraft draft;
    draft.phone = m_phone->text().trimmed();
    draft.email = m_email->text().trimmed();
    draft.displayName = m_displayName->text().trimmed();
    draft.authMode = modeName(m_mode);
    auto save = m_container.backendAuthStore().saveFormDraft(std::move(draft));
    co_await std::move(save);
}

// Uses no state of the sheet, so it can outlive it: user and mode name are held by value in the
// coroutine. The container is a reference and has to stay alive until the save is done.
QCoro::Task<void> AccountSecuritySheet::saveDraftForUser(AppContainer &container, AuthUser user,
                                                          QString modeName)
{
    AuthFormDraft draft;
    draft.phone = user.phone;
    draft.email = user.email;
    draft.displayName = user.displayName;
    draft.authMode = std::move(modeName);
    auto save = container.backendAuthStore().saveFormDraft(std::move(draft));
    co_await std::move(save);
}

// Runs one account operation with the buttons locked and the previous error cleared. The action is
// taken by value so that it lives in the coroutine until the operation ends. Handlers are tried
// from top to bottom, so the timeout case must stay ahead of the more general ones.
QCoro::Task<void> AccountSecuritySheet::runAction(Action action)
{
    QPointer<AccountSecuritySheet> self(this);
    m_busy = true;
    m_errorText.reset();
    refresh();
    try {
        auto run = action();
        co_await std::move(run);
    } catch (const BackendAuthException &error) {
        // With a timeout of 30 the user reads "within 30 s"; without one, the error's own message
        // is shown. If the sheet has gone, the failure is dropped.
        if (self)
            m_errorText = error.timeoutSeconds()
                ? m_container.l10n()
                      .pick(u"No answer from the account service within %1 s. Please try again "
                            u"later.",
                            u"账号服务在 %1 秒内没有响应，请稍后再试。")
                      .arg(*error.timeoutSeconds())
                : withoutExceptionPrefix(error.message());
    } catch (const AppError &error) {
        if (self)
            m_errorText = withoutExceptionPrefix(error.message());
    } catch (const std::exception &error) {
        if (self)
            m_errorText = withoutExceptionPrefix(QString::fromUtf8(error.what()));
    }
    // The sheet may have been closed during the operation, so no member may be used before this
    // check.
    if (!self)
        co_return;
    // The buttons are usable again before the signal goes out. It is sent after success and
    // failure alike, and m_errorText tells them apart, but not when the sheet was destroyed.
    m_busy = false;
    refresh();
    emit actionFinished();
}

// Prefers the window beneath the sheet, and falls back to the sheet's own window when none was
// recorded or it no longer exists.
void AccountSecuritySheet::showSnackBar(const QString &text)
{
    QWidget *host = m_host ? m_host.data() : window();
    if (host)
        Snackbar::show(host, withoutExceptionPrefix(text));
}

// Does nothing when the widget is not inside a bottom sheet.
void AccountSecuritySheet::closeSheet()
{
    if (BottomSheet *sheet = BottomSheet::of(this))
        sheet->pop();
}
