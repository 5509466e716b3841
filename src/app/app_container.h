#pragma once

#include "providers/app_state.h"
#include "providers/app_theme_notifier.h"
#include "providers/locale_notifier.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

class AssistantNotifier;
struct AssistantActionContext;
class EpubTtsNotifier;
struct IncomingFileContext;
class AssistantRepository;
class ImageOcrService;
class PemmoMemoryFacade;
class ImagePicker;
class MethodChannel;
class NativeLlmRepository;
class PemmoModelNotifier;
class PemmoModelStore;
class QNetworkAccessManager;
class NativeOcrPlatform;
class TtsService;
class AssistantEventLogger;
class AuthNotifier;
class BackendAuthRepository;
class BackendAuthStore;
class PemmoPersonaNotifier;
class SecureKeyStore;
class ShareService;
class SystemColorScheme;

// The one provider container of the process: owns every shared service and
// state holder. Screens and services get it, or what they need from it, by
// constructor. Tests make their own over temporary folders.
class AppContainer : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString documentsDir; // empty: AppPaths::documentsDir()
        QString preferencesFile; // empty: AppPaths::preferencesFile()
    };

    explicit AppContainer(QObject *parent = nullptr);
    explicit AppContainer(const Options &options, QObject *parent = nullptr);
    ~AppContainer() override;

    const QString &documentsDir() const { return m_documentsDir; }

    PreferenceStore &preferences() { return *m_preferences; }

    // The one data repository (a SqliteRepository over the documents folder).
    // The first call creates it, which starts opening the database; start-up
    // awaits repository().init() (see bootstrap.h).
    DataRepository &repository();

    AppTabIndexNotifier &appTabIndex() { return m_appTabIndex; }
    SearchCommandNotifier &librarySearchCommand() { return m_librarySearchCommand; }
    SearchCommandNotifier &notesSearchCommand() { return m_notesSearchCommand; }
    BooksRefreshNotifier &booksRefresh() { return m_booksRefresh; }
    NotesRefreshNotifier &notesRefresh() { return m_notesRefresh; }
    AssistantHomeRefreshNotifier &assistantHomeRefresh() { return m_assistantHomeRefresh; }

    AppThemeNotifier &appTheme() { return *m_appTheme; }
    LocaleNotifier &locale() { return *m_locale; }
    const AppLocalizations &l10n() const { return m_locale->localizations(); }
    SystemColorScheme &systemColorScheme() { return *m_systemColorScheme; }

    // The desktop keyring (created on first use); tests put in their own.
    SecureKeyStore &secureKeyStore();
    void setSecureKeyStore(std::unique_ptr<SecureKeyStore> store);

    // The behaviour-event log (created on first use).
    AssistantEventLogger &assistantEventLogger();

    // The one HTTP client of the program's backend calls (created on first use).
    QNetworkAccessManager &network();
    // The backend account: its stored credentials, its REST client (with the
    // "backend_base_url" read once) and the shared account state. Each is made
    // on first use and lives as long as the container.
    BackendAuthStore &backendAuthStore();
    BackendAuthRepository &authRepository();
    AuthNotifier &authController();
    // The assistant persona the user chose (created on first use).
    PemmoPersonaNotifier &pemmoPersona();

    // Where pictures come from (file dialog, camera). The widget layer puts in
    // the desktop picker at start and tests their fake; null until then, and
    // callers then make their own.
    ImagePicker *imagePicker() const { return m_imagePicker.get(); }
    void setImagePicker(std::unique_ptr<ImagePicker> picker);

    // Where finished files go (the desktop's share dialog). The widget layer
    // puts it in at start and tests their fake; null until then.
    ShareService *shareService() const { return m_shareService.get(); }
    void setShareService(std::unique_ptr<ShareService> service);

    // Raise the refresh signals.
    void notifyBooksChanged() { m_booksRefresh.notifyChanged(); }
    void notifyNotesChanged() { m_notesRefresh.notifyChanged(); }
    void notifyAssistantHomeRefresh() { m_assistantHomeRefresh.notifyChanged(); }
    // After a restore: books, notes, assistant home, in this order.
    void notifyLibraryDataImported();

    // The speech service and on-device text recognition; each made on first
    // use and kept for the container's life.
    TtsService &ttsService();
    // Replaces the speech service before its first use (tests).
    void setTtsService(std::unique_ptr<TtsService> service);
    MethodChannel &nativeOcrChannel();
    NativeOcrPlatform &nativeOcrPlatform();
    // Replaces the recognition channel before its first use (tests).
    void setNativeOcrChannel(std::unique_ptr<MethodChannel> channel);
    ImageOcrService &imageOcrService();

    // The own-model configuration (profiles in the preferences, keys in the
    // secure key store) and the repository that answers through it.
    PemmoModelStore &pemmoModelStore();
    NativeLlmRepository &nativeLlmRepository();
    // The model configuration as the settings show it (made on first use; its
    // load starts then).
    PemmoModelNotifier &pemmoModel();

    // The assistant's gateway to answers (own model, backend, local), with
    // the "backend_base_url" read once.
    AssistantRepository &assistantRepository();
    // Builds the learner memory and the request context of each question.
    PemmoMemoryFacade &pemmoMemoryFacade();
    // The one conversation with Pemmo. The first call creates it and starts
    // loading it (the stored chat is restored); from then on it refreshes its
    // home when the assistant-home signal rises and starts a new backend
    // session when the signed-in account or its token changes.
    AssistantNotifier &assistantController();

    // What the assistant's operations and the files opened with the program
    // work with, taken from this container.
    AssistantActionContext assistantActionContext();
    IncomingFileContext incomingFileContext();

private:
    QString m_documentsDir;
    std::unique_ptr<PreferenceStore> m_preferences;
    std::unique_ptr<DataRepository> m_repository;

    AppTabIndexNotifier m_appTabIndex;
    SearchCommandNotifier m_librarySearchCommand;
    SearchCommandNotifier m_notesSearchCommand;
    BooksRefreshNotifier m_booksRefresh;
    NotesRefreshNotifier m_notesRefresh;
    AssistantHomeRefreshNotifier m_assistantHomeRefresh;

    // The platform client refers to the channel: declared after it.
    std::unique_ptr<MethodChannel> m_nativeOcrChannel;
    std::unique_ptr<NativeOcrPlatform> m_nativeOcrPlatform;
    std::unique_ptr<TtsService> m_ttsService;
    // Uses the repository and the platform client: declared after both.
    std::unique_ptr<ImageOcrService> m_imageOcrService;
    std::unique_ptr<AppThemeNotifier> m_appTheme;
    std::unique_ptr<LocaleNotifier> m_locale;
    std::unique_ptr<SystemColorScheme> m_systemColorScheme;
    std::unique_ptr<SecureKeyStore> m_secureKeyStore;
    std::unique_ptr<AssistantEventLogger> m_assistantEventLogger;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<BackendAuthStore> m_backendAuthStore;
    std::unique_ptr<BackendAuthRepository> m_authRepository;
    std::unique_ptr<AuthNotifier> m_authController;
    std::unique_ptr<PemmoPersonaNotifier> m_pemmoPersona;
    std::unique_ptr<ImagePicker> m_imagePicker;
    std::unique_ptr<ShareService> m_shareService;
    // Last: the model repository uses the network, the store, the key store
    // and the data repository.
    std::unique_ptr<PemmoModelStore> m_pemmoModelStore;
    std::unique_ptr<NativeLlmRepository> m_nativeLlmRepository;
    std::unique_ptr<PemmoModelNotifier> m_pemmoModel;
    std::unique_ptr<AssistantRepository> m_assistantRepository;
    std::unique_ptr<PemmoMemoryFacade> m_pemmoMemoryFacade;
    // Last of all: it uses everything above.
    std::unique_ptr<AssistantNotifier> m_assistantController;
    // The account the conversation last saw: a hash of the user id and the
    // token, so the token itself is not kept here.
    std::optional<QByteArray> m_assistantAccount;
};

// The container's read-aloud state, made on first use over its speech service
// and kept (as a child of the container) for the container's life.
EpubTtsNotifier &epubTtsProvider(AppContainer &container);
// Makes it over another speech service instead (tests); before first use.
EpubTtsNotifier &installEpubTtsProvider(AppContainer &container, TtsService &service);
