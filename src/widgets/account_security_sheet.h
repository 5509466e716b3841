#pragma once

#include "models/auth_models.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppContainer;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QHBoxLayout;

// The one screen that changes the backend account: signed out, the sign-in
// and sign-up form in three modes (phone code, e-mail code, phone and
// password); signed in, the account, the password controls of a phone
// account and sign-out. Keeps the signed-out form as a draft between
// openings and, in developer mode, shows the codes the backend returns for
// debugging.
class AccountSecuritySheet : public QWidget
{
    Q_OBJECT
public:
    enum class AuthMode { PhoneCode, EmailCode, Password };

    explicit AccountSecuritySheet(AppContainer &container, QWidget *parent = nullptr);
    ~AccountSecuritySheet() override;

    // Opens the sheet over `parent`'s window and waits until it closes.
    static QCoro::Task<void> show(QWidget *parent, AppContainer &container);

    static QString modeName(AuthMode mode);
    // The mode of that name; phoneCode for any other name.
    static AuthMode authModeFromDraft(const QString &name);

    AuthMode mode() const { return m_mode; }
    bool isBusy() const { return m_busy; }
    bool isDraftRestored() const { return m_draftRestored; }
    bool isDevMode() const { return m_devMode; }
    std::optional<QString> errorText() const { return m_errorText; }
    std::optional<QString> signInDebugCode() const { return m_signInDebugCode; }
    std::optional<QString> setPasswordDebugCode() const { return m_setPasswordDebugCode; }
    std::optional<QString> verificationMessage() const { return m_verificationMessage; }

    QLineEdit *phoneField() const { return m_phone; }
    QLineEdit *emailField() const { return m_email; }
    QLineEdit *codeField() const { return m_code; }
    QLineEdit *displayNameField() const { return m_displayName; }
    QLineEdit *passwordField() const { return m_password; }
    QLineEdit *newPasswordField() const { return m_newPassword; }
    QLineEdit *currentPasswordField() const { return m_currentPassword; }
    QPushButton *modeChip(AuthMode mode) const;
    QPushButton *sendCodeButton() const { return m_sendCode; }
    QPushButton *codeLoginButton() const { return m_codeLogin; }
    QPushButton *signupButton() const { return m_signup; }
    QPushButton *passwordLoginButton() const { return m_passwordLogin; }
    QPushButton *sendSetPasswordCodeButton() const { return m_sendSetPasswordCode; }
    QPushButton *verifyPasswordButton() const { return m_verifyPassword; }
    QPushButton *setPasswordButton() const { return m_setPassword; }
    QPushButton *logoutButton() const { return m_logout; }
    QWidget *signedOutView() const { return m_signedOutView; }
    QWidget *signedInView() const { return m_signedInView; }
    QWidget *loadingView() const { return m_loadingView; }
    QLabel *verificationStatusLabel() const { return m_verifiedLabel; }

    void switchMode(AuthMode mode);

signals:
    // An action has ended, well or not (for tests and screenshots).
    void actionFinished();

private:
    using Action = std::function<QCoro::Task<void>()>;

    void buildSignedOutView();
    void buildSignedInView();
    void refresh();
    void retranslate();
    QString pick(const char16_t *english, const char16_t *chinese) const;

    QCoro::Task<void> restoreDraft();
    void loadDevMode();
    void scheduleDraftSave();
    QCoro::Task<void> persistDraft();
    // The steps after a sign-in or sign-up, which run also when the sheet
    // went away meanwhile: the account's draft saved with the form's mode
    // (`modeName`, taken when the request left) and `eventType` recorded.
    // Only the snackbar and closing the sheet need the sheet.
    static QCoro::Task<void> finishSignIn(QPointer<AccountSecuritySheet> self,
                                          AppContainer &container, AuthUser user,
                                          QString modeName, QString eventType, QString message);
    static QCoro::Task<void> saveDraftForUser(AppContainer &container, AuthUser user,
                                              QString modeName);
    QCoro::Task<void> runAction(Action action);
    void showSnackBar(const QString &text);
    void closeSheet();

    QCoro::Task<void> sendAuthCode();
    QCoro::Task<void> loginWithCode();
    QCoro::Task<void> signupWithCode();
    QCoro::Task<void> loginWithPassword();
    QCoro::Task<void> sendSetPasswordCode();
    QCoro::Task<void> setPassword();
    QCoro::Task<void> verifyCurrentPassword();
    QCoro::Task<void> logout();

    AppContainer &m_container;
    AuthMode m_mode = AuthMode::PhoneCode;
    bool m_busy = false;
    bool m_draftRestored = false;
    bool m_devMode = false;
    std::optional<QString> m_signInDebugCode;
    std::optional<QString> m_setPasswordDebugCode;
    std::optional<QString> m_verificationMessage;
    std::optional<QString> m_errorText;
    QTimer *m_draftTimer;
    QPointer<QWidget> m_host; // the window that shows snackbars

    QLabel *m_title;
    QWidget *m_loadingView;
    QWidget *m_signedOutView;
    QWidget *m_signedInView;

    QLineEdit *m_phone;
    QLineEdit *m_email;
    QLineEdit *m_code;
    QLineEdit *m_displayName;
    QLineEdit *m_password;
    QLineEdit *m_newPassword;
    QLineEdit *m_currentPassword;

    // Signed out.
    QLabel *m_modeDescription;
    QPushButton *m_chips[3];
    QLabel *m_phoneLabel;
    QWidget *m_phoneBox;
    QLabel *m_emailLabel;
    QWidget *m_emailBox;
    QLabel *m_passwordLabel;
    QWidget *m_passwordBox;
    QWidget *m_codeBox;
    QLabel *m_codeLabel;
    QHBoxLayout *m_codeRow;
    QPushButton *m_sendCode;
    QLabel *m_displayNameLabel;
    QLabel *m_signInDebugLabel;
    QLabel *m_signedOutError;
    QPushButton *m_passwordLogin;
    QWidget *m_codeButtons;
    QPushButton *m_codeLogin;
    QPushButton *m_signup;

    // Signed in.
    QLabel *m_avatar;
    QLabel *m_name;
    QLabel *m_contact;
    QLabel *m_verifiedLabel;
    QLabel *m_passwordStatus;
    QWidget *m_passwordSection;
    QPushButton *m_sendSetPasswordCode;
    QPushButton *m_verifyPassword;
    QLabel *m_setupCodeLabel;
    QVBoxLayout *m_setupCodeSlot;
    QLabel *m_newPasswordLabel;
    QLabel *m_setPasswordDebugLabel;
    QLabel *m_signedInError;
    QPushButton *m_setPassword;
    QLabel *m_currentPasswordLabel;
    QLabel *m_verificationLabel;
    QWidget *m_emailOnlyBox;
    QLabel *m_emailOnlyNote;
    QLabel *m_emailOnlyError;
    QPushButton *m_logout;
};
