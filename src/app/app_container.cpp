/*
 * Builds the program's shared objects on demand and ties them together. An accessor tests its
 * unique_ptr, makes the object from the results of other accessors on the first call, and returns
 * a reference, so asking for one service also creates what it depends on. The preferences, theme,
 * locale and colour scheme are the exception and exist from construction on. No accessor takes a
 * lock, so two threads must not make first calls at once. The setters replace an object without
 * rebuilding those already made from the old one, so they belong before first use.
 */
#include "app/app_container.h"

#include "platform/image_picker.h"
#include "platform/qt_speech_engine.h"
#include "platform/secure_key_store.h"
#include "platform/share_service.h"
#include "platform/system_color_scheme.h"
#include "platform/tesseract_ocr_service.h"
#include "providers/assistant_provider.h"
#include "providers/auth_provider.h"
#include "providers/epub_tts_provider.h"
#include "providers/pemmo_model_notifier.h"
#include "providers/pemmo_persona_notifier.h"
#include "repositories/assistant_event_logger.h"
#include "repositories/assistant_repository.h"
#include "repositories/auth_repository.h"
#include "repositories/native_llm_repository.h"
#include "services/assistant_action_executor.h"
#include "services/backend_auth_store.h"
#include "services/backend_config.h"
#include "services/image_ocr_service.h"
#include "services/incoming_file_handler.h"
#include "services/native_ocr_platform.h"
#include "services/pemmo_memory_facade.h"
#include "services/pemmo_model_store.h"
#include "services/restore_queue.h"
#include "services/tts_service.h"
#include "storage/sqlite_repository.h"
#include "utils/app_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>

AppContainer::AppContainer(QObject *parent)
    : AppContainer(Options {}, parent)
{
}

// Members are initialised in the order the header declares them, not in the order of this list.
// The theme and the locale take *m_preferences, so m_preferences must stay declared above both.
AppContainer::AppContainer(const Options &options, QObject *parent)
    : QObject(parent)
    , m_documentsDir(options.documentsDir.isEmpty() ? AppPaths::documentsDir()
                                                    : options.documentsDir)
    , m_preferences(std::make_unique<PreferenceStore>(options.preferencesFile.isEmpty()
                                                          ? AppPaths::preferencesFile()
                                                          : options.preferencesFile))
    , m_appTheme(std::make_unique<AppThemeNotifier>(*m_preferences))
    , m_locale(std::make_unique<LocaleNotifier>(*m_preferences))
    , m_systemColorScheme(std::make_unique<SystemColorScheme>())
{
    // mkpath also creates missing parent folders and succeeds when the folder already exists.
    // Doing it here means the folder is handled before repository() is first asked for.
    QDir().mkpath(m_documentsDir);
}

SecureKeyStore &AppContainer::secureKeyStore()
{
    if (!m_secureKeyStore)
        m_secureKeyStore = std::make_unique<KeychainSecureKeyStore>();
    return *m_secureKeyStore;
}

// The account store, the event logger and the model store are handed a reference to the current
// key store when they are made. Put a replacement in before the first of them is asked for.
void AppContainer::setSecureKeyStore(std::unique_ptr<SecureKeyStore> store)
{
    m_secureKeyStore = std::move(store);
}

void AppContainer::setImagePicker(std::unique_ptr<ImagePicker> picker)
{
    m_imagePicker = std::move(picker);
}

QNetworkAccessManager &AppContainer::network()
{
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    return *m_network;
}

BackendAuthStore &AppContainer::backendAuthStore()
{
    if (!m_backendAuthStore)
        m_backendAuthStore = std::make_unique<BackendAuthStore>(secureKeyStore(), *m_preferences);
    return *m_backendAuthStore;
}

BackendAuthRepository &AppContainer::authRepository()
{
    if (!m_authRepository)
        m_authRepository = std::make_unique<BackendAuthRepository>(network(), backendAuthStore(),
                                                                   BackendConfig::baseUrl(*m_preferences));
    return *m_authRepository;
}

AuthNotifier &AppContainer::authController()
{
    if (!m_authController) {
        // The pointer is set before build() runs, so code that calls authController() again during
        // the load gets this same notifier. build() stands inside the branch so that later calls
        // do not start another load.
        m_authController = std::make_unique<AuthNotifier>(authRepository(), backendAuthStore());
        m_authController->build(); // runs on; watchers follow changed()
    }
    return *m_authController;
}

void AppContainer::setShareService(std::unique_ptr<ShareService> service)
{
    m_shareService = std::move(service);
}

AssistantEventLogger &AppContainer::assistantEventLogger()
{
    if (!m_assistantEventLogger)
        m_assistantEventLogger
            = std::make_unique<AssistantEventLogger>(*m_preferences, secureKeyStore());
    return *m_assistantEventLogger;
}

PemmoPersonaNotifier &AppContainer::pemmoPersona()
{
    if (!m_pemmoPersona)
        m_pemmoPersona = std::make_unique<PemmoPersonaNotifier>(*m_preferences);
    return *m_pemmoPersona;
}

// Defined here because the header only forward-declares most of the owned types, and unique_ptr
// needs the complete type to delete one. Members go in reverse order of declaration, so the
// assistant notifier is destroyed before the repositories it was built from.
AppContainer::~AppContainer() = default;

DataRepository &AppContainer::repository()
{
    if (!m_repository)
        m_repository = std::make_unique<SqliteRepository>(m_documentsDir);
    return *m_repository;
}

// The third signal reaches the conversation only once assistantController() has connected to it.
// Raising it earlier does not create the conversation.
void AppContainer::notifyLibraryDataImported()
{
    m_booksRefresh.notifyChanged();
    m_notesRefresh.notifyChanged();
    m_assistantHomeRefresh.notifyChanged();
}

TtsService &AppContainer::ttsService()
{
    if (!m_ttsService) {
        // Made on the speech thread at the first call: starting a speech
        // system may take long or never end.
        m_ttsService = std::make_unique<TtsService>([]() -> std::unique_ptr<SpeechEngine> {
            return QtSpeechEngine::create();
        });
    }
    return *m_ttsService;
}

void AppContainer::setTtsService(std::unique_ptr<TtsService> service)
{
    m_ttsService = std::move(service);
}

MethodChannel &AppContainer::nativeOcrChannel()
{
    if (!m_nativeOcrChannel)
        m_nativeOcrChannel = std::make_unique<TesseractOcrService>();
    return *m_nativeOcrChannel;
}

void AppContainer::setNativeOcrChannel(std::unique_ptr<MethodChannel> channel)
{
    // The platform client was made over the old channel, so it goes first, and the next
    // nativeOcrPlatform() call makes one over the new channel. The image service is not reset, so
    // it must not have been made yet.
    m_nativeOcrPlatform.reset();
    m_nativeOcrChannel = std::move(channel);
}

NativeOcrPlatform &AppContainer::nativeOcrPlatform()
{
    if (!m_nativeOcrPlatform)
        m_nativeOcrPlatform = std::make_unique<NativeOcrPlatform>(nativeOcrChannel());
    return *m_nativeOcrPlatform;
}

ImageOcrService &AppContainer::imageOcrService()
{
    if (!m_imageOcrService)
        m_imageOcrService = std::make_unique<ImageOcrService>(repository(), nativeOcrPlatform());
    return *m_imageOcrService;
}

PemmoModelStore &AppContainer::pemmoModelStore()
{
    if (!m_pemmoModelStore)
        m_pemmoModelStore = std::make_unique<PemmoModelStore>(*m_preferences, secureKeyStore());
    return *m_pemmoModelStore;
}

NativeLlmRepository &AppContainer::nativeLlmRepository()
{
    if (!m_nativeLlmRepository)
        m_nativeLlmRepository
            = std::make_unique<NativeLlmRepository>(pemmoModelStore(), network(), &repository());
    return *m_nativeLlmRepository;
}

PemmoModelNotifier &AppContainer::pemmoModel()
{
    if (!m_pemmoModel) {
        m_pemmoModel
            = std::make_unique<PemmoModelNotifier>(pemmoModelStore(), nativeLlmRepository());
        m_pemmoModel->build();
    }
    return *m_pemmoModel;
}

AssistantRepository &AppContainer::assistantRepository()
{
    if (!m_assistantRepository)
        m_assistantRepository = std::make_unique<AssistantRepository>(
            network(), backendAuthStore(), BackendConfig::baseUrl(*m_preferences),
            &nativeLlmRepository());
    return *m_assistantRepository;
}

PemmoMemoryFacade &AppContainer::pemmoMemoryFacade()
{
    if (!m_pemmoMemoryFacade)
        m_pemmoMemoryFacade = std::make_unique<PemmoMemoryFacade>(repository(), *m_preferences);
    return *m_pemmoMemoryFacade;
}

AssistantNotifier &AppContainer::assistantController()
{
    // Returning early here keeps the two connections and the build() call below to one run per
    // container.
    if (m_assistantController)
        return *m_assistantController;
    m_assistantController
        = std::make_unique<AssistantNotifier>(assistantRepository(), pemmoMemoryFacade(),
                                              pemmoPersona(), nativeLlmRepository(), repository());
    AssistantNotifier *notifier = m_assistantController.get();
    notifier->setLocale(m_locale.get());
    // Reading, notes and highlights raise the signal: the home and with it
    // the learner memory are rebuilt.
    connect(&m_assistantHomeRefresh, &RefreshSignal::changed, notifier,
            [notifier] { notifier->refreshHome(); });
    AuthNotifier &auth = authController();
    const auto followAccount = [this, &auth, notifier] {
        // While the stored account is still loading, the session does not yet tell who is signed
        // in. Recording it now as signed out would make the loaded account look like a change and
        // call handleAuthSessionChanged() for nothing.
        if (auth.isLoading())
            return;
        // Signed in gives a 32-byte digest and signed out an empty array, so the two can't be
        // equal. The colon keeps id and token apart: id 1 with token "23" hashes "1:23", id 12
        // with token "3" hashes "12:3".
        const QByteArray account = auth.session()
            ? QCryptographicHash::hash(QString::number(auth.session()->user.id).toUtf8() + ':'
                                           + auth.session()->accessToken.toUtf8(),
                                       QCryptographicHash::Sha256)
            : QByteArray();
        // No value means that no account has been seen yet, which differs from an empty value,
        // signed out. The first account is only recorded. If that was signed out, a later sign-in
        // differs and is passed on, while a change that keeps user and token returns at the
        // comparison.
        const bool first = !m_assistantAccount;
        if (!first && *m_assistantAccount == account)
            return;
        // Stored before the handler is called, so a changed() signal raised from within it finds
        // the same account and returns.
        m_assistantAccount = account;
        if (!first)
            notifier->handleAuthSessionChanged();
    };
    connect(&auth, &AuthNotifier::changed, notifier, followAccount);
    // The account may have finished loading before the connection was made, and then no signal
    // would report it. The direct call records it; if it is still loading, the call returns and
    // the signal does the work.
    followAccount();
    // Comes last, so the conversation starts to load with its locale set and both connections in
    // place.
    notifier->build();
    return *m_assistantController;
}

// The callbacks capture the container, so the context must not outlive it. Making the context
// already creates the repository.
AssistantActionContext AppContainer::assistantActionContext()
{
    return {
        repository(),
        preferences(),
        [this](int tab) { m_appTabIndex.setIndex(tab); },
        [this](const QString &query) { m_librarySearchCommand.issue(query); },
        [this](const QString &query) { m_notesSearchCommand.issue(query); },
        [this](const QString &styleName) { appTheme().setStyleByName(styleName); },
        [this] { notifyAssistantHomeRefresh(); },
    };
}

// Unlike in assistantActionContext(), the services are reached through callbacks, so making this
// context creates none of them. The written return types are needed: without the "&" a lambda
// would return by value and try to copy the service.
IncomingFileContext AppContainer::incomingFileContext()
{
    return {
        [this]() -> DataRepository & { return repository(); },
        [this]() -> EventLog & { return assistantEventLogger(); },
        [this]() -> ImageOcrService & { return imageOcrService(); },
        [this]() -> const AppLocalizations & { return l10n(); },
        [this]() -> RestoreQueue & { return RestoreQueue::of(*this); },
        [this] { notifyLibraryDataImported(); },
    };
}

namespace {

const QString kEpubTtsProviderName = QStringLiteral("epubTtsProvider");

} // namespace

// The notifier is found by type and name among the container's direct children, so no member is
// needed for it. The speech service is asked for only when there is no notifier yet.
EpubTtsNotifier &epubTtsProvider(AppContainer &container)
{
    if (auto *notifier
        = container.findChild<EpubTtsNotifier *>(kEpubTtsProviderName, Qt::FindDirectChildrenOnly))
        return *notifier;
    return installEpubTtsProvider(container, container.ttsService());
}

EpubTtsNotifier &installEpubTtsProvider(AppContainer &container, TtsService &service)
{
    // An earlier notifier is removed first, so that a lookup by name can't find the old one. With
    // none there, this deletes a null pointer, which does nothing.
    delete container.findChild<EpubTtsNotifier *>(kEpubTtsProviderName,
                                                  Qt::FindDirectChildrenOnly);
    auto *notifier = new EpubTtsNotifier(service, &container);
    // epubTtsProvider() finds the notifier by this name. Without it, each call there would make
    // another one.
    notifier->setObjectName(kEpubTtsProviderName);
    return *notifier;
}
