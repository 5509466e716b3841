#pragma once

#include "models/pemmo_model_profile.h"
#include "widgets/pushed_page.h"
#include "widgets/text_prompt_dialog.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

class AppContainer;
class PemmoModelNotifier;
class PemmoModelProfileEditor;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class SettingsSwitch;
class SettingsTile;

// The own-model page: the own-model switch, the default profile, and a card
// per profile to make it the default, test its connection, edit or delete
// it. Changes go through the container's PemmoModelNotifier; the page shows
// what it holds.
class PemmoModelSettingsScreen : public PushedPage
{
    Q_OBJECT
public:
    explicit PemmoModelSettingsScreen(AppContainer &container, QWidget *parent = nullptr);
    ~PemmoModelSettingsScreen() override;

    // Pushes the page on the navigator of `context`; completes when it is popped.
    static QCoro::Task<void> push(AppContainer &container, QWidget *context);

    // The flows behind the controls, also reachable for tests.
    QCoro::Task<void> openEditor(std::optional<PemmoModelProfile> profile);
    QCoro::Task<void> changeCustomModel(bool enabled);
    QCoro::Task<void> setDefault(PemmoModelProfile profile);
    QCoro::Task<void> confirmDelete(PemmoModelProfile profile);
    QCoro::Task<void> testConnection(PemmoModelProfile profile);
    // From the error view: asks, then starts again from an empty configuration.
    QCoro::Task<void> confirmReset();

    // The error text of a failed test with the key blanked out wherever the
    // service echoed it.
    static QString redactKey(QString text, const QString &apiKey);

    bool isTesting() const { return m_testing; }
    SettingsTile *switchTile() const { return m_switchTile; }
    SettingsSwitch *customModelSwitch() const { return m_switch; }
    SettingsTile *defaultTile() const { return m_defaultTile; }
    SettingsTile *addTile() const { return m_addTile; }
    QLabel *emptyLabel() const { return m_empty; }
    QLabel *errorLabel() const { return m_error; }
    QPushButton *resetButton() const { return m_resetButton; }
    QWidget *loadingView() const { return m_loadingView; }
    // The card of a profile (object name "PemmoModelCard"), in list order.
    QList<QWidget *> profileCards() const;

protected:
    void changeEvent(QEvent *event) override;

signals:
    // A flow started from the page has ended (for tests and screenshots).
    void flowFinished();

private:
    QString pick(QStringView english, QStringView chinese) const;
    // A failure of the store as the page says it: the keyring's in words.
    QString failureText(const std::exception &error) const;
    void showSnack(const QString &text);
    void refresh();
    void rebuildCards();
    QWidget *buildCard(const PemmoModelProfile &profile);
    void refreshEnabled();
    void setTesting(bool testing);
    QCoro::Task<void> saveFromEditor(QPointer<PemmoModelProfileEditor> editor);
    // A confirmation of something that cannot be undone; a no ends the flow.
    QCoro::Task<bool> confirmDestructive(QString title, QString message, QString confirmLabel);

    AppContainer &m_container;
    PemmoModelNotifier &m_notifier;
    bool m_testing = false;

    QWidget *m_loadingView = nullptr;
    QWidget *m_errorView = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_resetButton = nullptr;
    QWidget *m_body = nullptr;
    SettingsTile *m_switchTile = nullptr;
    SettingsSwitch *m_switch = nullptr;
    SettingsTile *m_defaultTile = nullptr;
    SettingsTile *m_addTile = nullptr;
    QLabel *m_empty = nullptr;
    QWidget *m_cardList = nullptr;
    QVBoxLayout *m_cardLayout = nullptr;
};

// Asks for the key of one connection test; the key is not stored.
class PemmoKeyPromptDialog : public TextPromptDialog
{
    Q_OBJECT
public:
    PemmoKeyPromptDialog(QWidget *parent, const QString &title, const QString &hint,
                         const QString &cancel, const QString &confirm);

    // Opens the dialog and gives the trimmed text on Confirm, none otherwise.
    static QCoro::Task<std::optional<QString>> ask(PemmoKeyPromptDialog *dialog);
};
