// The account sheet's actions: each runs inside runAction, which shows any
// failure as the error line and keeps the busy flag while it runs.
#include "widgets/account_security_sheet.h"

#include "app/app_container.h"
#include "providers/auth_provider.h"
#include "repositories/assistant_event_logger.h"

#include <QJsonObject>
#include <QLineEdit>

namespace {

// Only the non-empty contacts go in: an account with a phone and no e-mail yields the single key
// "phone", and one with neither yields an empty object.
QJsonObject authMetadata(const AuthUser &user)
{
    QJsonObject metadata;
    if (!user.phone.isEmpty())
        metadata.insert(QStringLiteral("phone"), user.phone);
    if (!user.email.isEmpty())
        metadata.insert(QStringLiteral("email"), user.email);
    return metadata;
}

} // namespace

// Saves the draft, then asks for a code by e-mail in EmailCode mode and by phone in the other
// modes. The phone request carries "auth", while sendSetPasswordCode passes "set_password" to the
// same call.
QCoro::Task<void> AccountSecuritySheet::sendAuthCode()
{
    QPointer<AccountSecuritySheet> self(this);
    auto save = persistDraft();
    co_await std::move(save);
    const bool email = m_mode == AuthMode::EmailCode;
    AuthNotifier &auth = m_container.authController();
    auto request = email ? auth.sendEmailCode(m_email->text().trimmed())
                         : auth.sendCode(m_phone->text().trimmed(), QStringLiteral("auth"));
    const PhoneCodeResponse reply = co_await std::move(request);
    // The sheet can be destroyed while the request is under way. The QPointer is null then, and no
    // member may be touched.
    if (!self)
        co_return;
    m_signInDebugCode = reply.debugCode;
    showSnackBar(email ? pick(u"Verification code sent to your email", u"验证码已发送至邮箱")
                       : pick(u"Verification code sent", u"验证码已发送"));
}

// Being static and taking its arguments by value, this coroutine keeps its own copies across the
// awaits. Only `container` is a reference and must outlive them.
QCoro::Task<void> AccountSecuritySheet::finishSignIn(QPointer<AccountSecuritySheet> self,
                                                      AppContainer &container, AuthUser user,
                                                      QString modeName, QString eventType,
                                                      QString message)
{
    // Must come before the next statement, which moves `user` away; built later, the metadata
    // would read a moved-from object.
    const QJsonObject metadata = authMetadata(user);
    auto save = saveDraftForUser(container, std::move(user), std::move(modeName));
    co_await std::move(save);
    auto log = container.assistantEventLogger().log(eventType, metadata);
    co_await std::move(log);
    if (!self)
        co_return;
    self->showSnackBar(message);
    self->closeSheet();
}

// Everything needed from the sheet is read before the request is awaited, then handed to
// finishSignIn. If the request throws, finishSignIn is not reached, so no draft is saved for the
// account and no event is recorded.
QCoro::Task<void> AccountSecuritySheet::loginWithCode()
{
    QPointer<AccountSecuritySheet> self(this);
    // Kept in a local so that the event matches the request that was sent: an e-mail login is
    // recorded as "auth.login_email_succeeded" even if the mode changes while it runs.
    const bool email = m_mode == AuthMode::EmailCode;
    AuthNotifier &auth = m_container.authController();
    AppContainer &container = m_container;
    const QString mode = modeName(m_mode);
    // Chosen now because pick() is a member and the sheet may no longer exist when the text is
    // shown.
    const QString message = pick(u"Signed in successfully", u"登录成功");
    auto request = email ? auth.loginWithEmail(m_email->text().trimmed(), m_code->text().trimmed())
                         : auth.loginWithPhone(m_phone->text().trimmed(), m_code->text().trimmed());
    const AuthSession session = co_await std::move(request);
    // `this` may be gone from here on.
    auto finish = finishSignIn(self, container, session.user, mode,
                               email ? QStringLiteral("auth.login_email_succeeded")
                                     : QStringLiteral("auth.login_phone_succeeded"),
                               message);
    co_await std::move(finish);
}

// Follows the same path as loginWithCode, with the display name added. The name is trimmed but not
// checked here, so an empty one is passed on as it is.
QCoro::Task<void> AccountSecuritySheet::signupWithCode()
{
    QPointer<AccountSecuritySheet> self(this);
    const bool email = m_mode == AuthMode::EmailCode;
    AuthNotifier &auth = m_container.authController();
    AppContainer &container = m_container;
    const QString mode = modeName(m_mode);
    const QString message = pick(u"Signed up and signed in successfully", u"注册并登录成功");
    auto request = email ? auth.signupWithEmail(m_email->text().trimmed(), m_code->text().trimmed(),
                                                m_displayName->text().trimmed())
                         : auth.signupWithPhone(m_phone->text().trimmed(), m_code->text().trimmed(),
                                                m_displayName->text().trimmed());
    const AuthSession session = co_await std::move(request);
    // `this` may be gone from here on.
    auto finish = finishSignIn(self, container, session.user, mode,
                               email ? QStringLiteral("auth.signup_email_succeeded")
                                     : QStringLiteral("auth.signup_phone_succeeded"),
                               message);
    co_await std::move(finish);
}

// Works with the phone number only, so there is no e-mail branch, and a single event name covers
// it.
QCoro::Task<void> AccountSecuritySheet::loginWithPassword()
{
    QPointer<AccountSecuritySheet> self(this);
    AppContainer &container = m_container;
    const QString mode = modeName(m_mode);
    const QString message = pick(u"Signed in successfully", u"登录成功");
    // Passwords go exactly as typed.
    auto request = m_container.authController().loginWithPassword(m_phone->text().trimmed(),
                                                                  m_password->text());
    const AuthSession session = co_await std::move(request);
    // `this` may be gone from here on.
    auto finish = finishSignIn(self, container, session.user, mode,
                               QStringLiteral("auth.login_password_succeeded"), message);
    co_await std::move(finish);
}

QCoro::Task<void> AccountSecuritySheet::sendSetPasswordCode()
{
    // The code goes to the phone of the signed-in account, not to whatever the phone field holds.
    QPointer<AccountSecuritySheet> self(this);
    const std::optional<AuthSession> session = m_container.authController().session();
    // Without a session, or for an account without a phone, the action ends quietly: no request,
    // no snackbar and no error.
    if (!session || session->user.phone.isEmpty())
        co_return;
    auto request = m_container.authController().sendCode(session->user.phone,
                                                         QStringLiteral("set_password"));
    const PhoneCodeResponse reply = co_await std::move(request);
    if (!self)
        co_return;
    m_setPasswordDebugCode = reply.debugCode;
    showSnackBar(pick(u"Password setup code sent", u"设置密码验证码已发送"));
}

// Sets the password with the code typed into m_code, the field that the sign-in form also uses.
// The phone comes from the session and is copied before the await because the event needs it
// afterwards.
QCoro::Task<void> AccountSecuritySheet::setPassword()
{
    QPointer<AccountSecuritySheet> self(this);
    const std::optional<AuthSession> session = m_container.authController().session();
    const QString phone = session ? session->user.phone : QString();
    AppContainer &container = m_container;
    // The length rule is the backend's: the label only states it.
    auto request = m_container.authController().setPassword(phone, m_code->text().trimmed(),
                                                            m_newPassword->text());
    co_await std::move(request);
    // Recorded before the check on `self`, so the event is logged even when the sheet closed
    // during the request. That is why the container is reached through a local reference and not
    // through the member.
    auto log = container.assistantEventLogger().log(QStringLiteral("auth.password_set_succeeded"),
                                                    QJsonObject {{QStringLiteral("phone"), phone}});
    co_await std::move(log);
    if (!self)
        co_return;
    // Reached only after success: a request that throws leaves both fields filled, so the user can
    // correct them and try again.
    m_code->clear();
    m_newPassword->clear();
    showSnackBar(pick(u"Password updated", u"密码已更新"));
}

QCoro::Task<void> AccountSecuritySheet::verifyCurrentPassword()
{
    QPointer<AccountSecuritySheet> self(this);
    auto request = m_container.authController().verifyPassword(m_currentPassword->text());
    const VerificationChallenge challenge = co_await std::move(request);
    if (!self)
        co_return;
    // Whole minutes, rounded down: 300 seconds give 5, 90 give 1, and anything under 60 gives 0.
    const qint64 minutes = challenge.expiresInSeconds / 60;
    // Goes straight to l10n() because the sheet's own pick() takes only literals, and the minutes
    // have to be filled in first. The message stays set until logout() clears it or another check
    // replaces it.
    m_verificationMessage = m_container.l10n().pick(
        QStringLiteral("Secondary verification passed for %1 minute(s)").arg(minutes),
        QStringLiteral("二次验证通过，有效期 %1 分钟").arg(minutes));
    showSnackBar(pick(u"Current password verified", u"当前密码验证通过"));
}

QCoro::Task<void> AccountSecuritySheet::logout()
{
    QPointer<AccountSecuritySheet> self(this);
    // Read before the sign-out, while the fields are sure to exist. Unlike authMetadata, both keys
    // are present here, and an empty field is logged as an empty string.
    const QJsonObject metadata {{QStringLiteral("phone"), m_phone->text().trimmed()},
                                {QStringLiteral("email"), m_email->text().trimmed()}};
    AppContainer &container = m_container;
    auto signOut = m_container.authController().logout();
    co_await std::move(signOut);
    auto log = container.assistantEventLogger().log(QStringLiteral("auth.logout"), metadata);
    co_await std::move(log);
    if (!self)
        co_return;
    // Both values belong to the account that was just left and must not show up for the next one
    // to sign in.
    m_setPasswordDebugCode.reset();
    m_verificationMessage.reset();
    showSnackBar(pick(u"Signed out", u"已退出登录"));
}
