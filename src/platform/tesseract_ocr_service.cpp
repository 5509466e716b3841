/*
 * Recognizes text in image files with Tesseract and answers method calls with variant maps. A call
 * is checked and its languages are chosen on the caller's side, then Worker::recognize runs on a
 * pool of one thread while the coroutine waits for the future. The worker keeps one loaded
 * Tesseract instance between calls and reports failures as an Outcome, which the coroutine turns
 * into a PlatformException. Shutdown and the deadline both reach a running recognition through the
 * shouldCancel callback.
 */
#include "platform/tesseract_ocr_service.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QVariantList>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorosignal.h>

#include <QFutureWatcher>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <atomic>

namespace {

const QString kEngineName = QStringLiteral("tesseract");


// The languages the program can name, in the order used when no hint fits.
struct LanguageTag
{
    // Tesseract's own name for the language, which is also the base name of its .traineddata file.
    const char *code;
    const char *tag;
};
constexpr LanguageTag kKnownLanguages[] = {
    {"chi_sim", "zh-Hans"},
    {"chi_tra", "zh-Hant"},
    {"eng", "en-US"},
};

// Maps a caller's language tag to a Tesseract code, or to an empty string when none fits. Case and
// underscores do not matter: "zh_Hans_CN" becomes "zh-hans-cn" and gives chi_sim, "zh-TW" gives
// chi_tra, "fr" gives nothing. A bare "zh" counts as simplified.
QString codeForHint(const QString &hint)
{
    const QString h = hint.trimmed().toLower().replace(u'_', u'-');
    if (h == u"en" || h.startsWith(u"en-"))
        return QStringLiteral("eng");
    if (h == u"zh" || h.startsWith(u"zh-hans") || h == u"zh-cn" || h == u"zh-sg")
        return QStringLiteral("chi_sim");
    if (h.startsWith(u"zh-hant") || h == u"zh-tw" || h == u"zh-hk" || h == u"zh-mo")
        return QStringLiteral("chi_tra");
    return QString();
}

// Tesseract hands out text made with new[] and iterators made with new, so each needs its own form
// of delete.
struct Deleter
{
    void operator()(char *text) const { delete[] text; }
    void operator()(tesseract::ResultIterator *it) const { delete it; }
};

// Takes ownership of `raw`; null gives an empty string, which collect() treats like a blank line.
QString takeText(char *raw)
{
    std::unique_ptr<char, Deleter> owned(raw);
    return owned ? QString::fromUtf8(owned.get()).trimmed() : QString();
}

// Turns Tesseract's corner coordinates into position and size: left 10 and right 110 give x 10 and
// width 100. When there is no box at this level, all four values are 0.
QVariantMap boxMap(const tesseract::ResultIterator &it, tesseract::PageIteratorLevel level)
{
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it.BoundingBox(level, &left, &top, &right, &bottom))
        left = top = right = bottom = 0;
    // QVariantMap sorts its keys; the client reads them by name.
    return QVariantMap{{QStringLiteral("x"), double(left)},
                       {QStringLiteral("y"), double(top)},
                       {QStringLiteral("width"), double(right - left)},
                       {QStringLiteral("height"), double(bottom - top)}};
}

// What a recognition brings back from the worker thread: an empty errorCode means success and
// `reply` holds the answer, otherwise `reply` stays empty.
struct Outcome
{
    QVariantMap reply;
    QString errorCode;
    QString errorMessage;

    static Outcome failure(const QString &code, const QString &message)
    {
        Outcome outcome;
        outcome.errorCode = code;
        outcome.errorMessage = message;
        return outcome;
    }
};

// Lives on the stack of recognize() for the length of one Recognize call; the flag it points to
// belongs to the Worker.
struct CancelState
{
    const std::atomic<bool> *shuttingDown;
    QDeadlineTimer deadline;
};

// Tesseract calls this from time to time during recognition, with cancel_this as `data`; true
// makes it stop early.
bool shouldCancel(void *data, int /*words*/)
{
    const auto *state = static_cast<const CancelState *>(data);
    return state->shuttingDown->load() || state->deadline.hasExpired();
}

} // namespace

// Shared between the service and each queued call, so it lasts until the last of them lets go.
struct TesseractOcrService::Worker
{
    // Set by the service's destructor on another thread while the worker reads it, hence atomic.
    std::atomic<bool> shuttingDown{false};

    // Everything below lives on the worker thread only.
    QString loadedLanguages;
    std::unique_ptr<tesseract::TessBaseAPI> api;

    // Makes `api` ready for `languages`, reusing the loaded instance when the string is the same.
    // The order counts: "eng+chi_sim" after "chi_sim+eng" loads again. After a failure no instance
    // is held, so the next call starts afresh.
    bool ensureApi(const QString &tessdataDir, const QString &languages)
    {
        if (api && loadedLanguages == languages)
            return true;
        // The old instance goes first, so two sets of language data are not in memory together.
        api.reset();
        loadedLanguages.clear();
        auto fresh = std::make_unique<tesseract::TessBaseAPI>();
        const QByteArray dir = QDir::toNativeSeparators(tessdataDir).toLocal8Bit();
        const QByteArray langs = languages.toLatin1();
        if (fresh->Init(dir.constData(), langs.constData(), tesseract::OEM_LSTM_ONLY) != 0)
            return false;
        // Keeps Chinese text from being spaced out character by character.
        fresh->SetVariable("preserve_interword_spaces", "1");
        // Tesseract's progress chatter ("Detected N diacritics") is of no use
        // in the program's console; failures come back as error codes.
        fresh->SetVariable("debug_file", "/dev/null");
        fresh->SetPageSegMode(tesseract::PSM_AUTO);
        api = std::move(fresh);
        loadedLanguages = languages;
        return true;
    }

    // Runs one image from file to reply on the worker thread. Each failure comes back as an
    // Outcome with its own code, and the language data stays loaded for the next call.
    Outcome recognize(const QString &tessdataDir, const QString &path, const QString &languages,
                      int timeoutMs, double lowThreshold)
    {
        // Calls still queued at shutdown end here, before any decoding.
        if (shuttingDown.load())
            return Outcome::failure(QStringLiteral("cancelled"),
                                    QStringLiteral("Text recognition was stopped"));
        const QFileInfo info(path);
        if (!info.isFile())
            return Outcome::failure(QStringLiteral("file_not_found"),
                                    QStringLiteral("Image file not found: %1").arg(path));

        QImageReader reader(path);
        // Applies the orientation stored in the file, so the boxes in the reply refer to the
        // upright picture.
        reader.setAutoTransform(true);
        const QImage decoded = reader.read();
        if (decoded.isNull())
            return Outcome::failure(QStringLiteral("image_decode_failed"),
                                    QStringLiteral("Cannot read the image %1: %2")
                                        .arg(path, reader.errorString()));
        // Transparent pixels would otherwise turn black under the text.
        QImage image(decoded.size(), QImage::Format_RGB888);
        image.fill(Qt::white);
        {
            // The scope ends the painter before the pixels are handed on.
            QPainter painter(&image);
            painter.drawImage(0, 0, decoded);
        }
        // The new image does not inherit the resolution, which is needed below to work out the
        // dpi.
        image.setDotsPerMeterX(decoded.dotsPerMeterX());

        if (!ensureApi(tessdataDir, languages))
            return Outcome::failure(QStringLiteral("engine_init_failed"),
                                    QStringLiteral("Tesseract could not load the languages %1 from %2")
                                        .arg(languages, tessdataDir));

        // Three bytes per pixel matches Format_RGB888. The line length is passed separately
        // because Qt pads lines to four bytes: 101 pixels take 303 bytes but a line is 304 long.
        api->SetImage(image.constBits(), image.width(), image.height(), 3,
                      int(image.bytesPerLine()));
        // An inch is 0.0254 m, so 11811 dots per metre give 300 dpi. Anything under 70, such as a
        // file with no resolution, is replaced by 150.
        const int dpi = qRound(image.dotsPerMeterX() * 0.0254);
        api->SetSourceResolution(dpi >= 70 ? dpi : 150);

        // The clock starts here, so decoding and loading the languages do not use up the
        // recognition time.
        CancelState cancelState{&shuttingDown, QDeadlineTimer(timeoutMs)};
        tesseract::ETEXT_DESC monitor;
        monitor.cancel = &shouldCancel;
        monitor.cancel_this = &cancelState;
        monitor.set_deadline_msecs(timeoutMs);
        const int rc = api->Recognize(&monitor);
        // The return code alone does not tell why recognition stopped, so the two reasons for
        // cancelling are checked first, with shutdown ahead of the deadline. A recognition that
        // ends just after its deadline also counts as a timeout.
        if (shuttingDown.load()) {
            // Frees the image and the results but keeps the language data.
            api->Clear();
            return Outcome::failure(QStringLiteral("cancelled"),
                                    QStringLiteral("Text recognition was stopped"));
        }
        if (cancelState.deadline.hasExpired()) {
            api->Clear();
            return Outcome::failure(QStringLiteral("timeout"),
                                    QStringLiteral("Text recognition took longer than %1 s")
                                        .arg(timeoutMs / 1000.0));
        }
        if (rc != 0) {
            api->Clear();
            return Outcome::failure(QStringLiteral("recognition_failed"),
                                    QStringLiteral("Tesseract failed on %1").arg(path));
        }

        // The results are copied out before Clear() discards them.
        Outcome outcome = collect(lowThreshold);
        api->Clear();
        return outcome;
    }

    // Walks the results block by block and line by line and builds the reply. Needs a finished
    // Recognize call. A page without text is no error: it gives empty text, no blocks and an
    // average of 0.
    Outcome collect(double lowThreshold)
    {
        QVariantList blocks;
        QStringList blockTexts;
        double confidenceSum = 0;
        int lineCount = 0;
        int lowLines = 0;

        std::unique_ptr<tesseract::ResultIterator, Deleter> it(api->GetIterator());
        if (it) {
            do {
                // In a do-while loop `continue` jumps to the condition, so the iterator still
                // moves on to the next block. Pictures, rules and other blocks without text are
                // passed over here.
                if (it->Empty(tesseract::RIL_BLOCK) || !PTIsTextType(it->BlockType()))
                    continue;
                QVariantList lines;
                QStringList lineTexts;
                // Tesseract counts confidence from 0 to 100, the reply from 0 to 1. This and the
                // box are read before the line loop moves the iterator.
                const double blockConfidence = it->Confidence(tesseract::RIL_BLOCK) / 100.0;
                const QVariantMap blockBox = boxMap(*it, tesseract::RIL_BLOCK);
                // Stops on the block's last line instead of stepping past it, so that the outer
                // loop's Next() enters the following block and skips none.
                do {
                    const QString text = takeText(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                    if (text.isEmpty())
                        continue;
                    const double confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0;
                    lines << QVariantMap{{QStringLiteral("text"), text},
                                         {QStringLiteral("confidence"), confidence},
                                         {QStringLiteral("boundingBox"),
                                          boxMap(*it, tesseract::RIL_TEXTLINE)}};
                    lineTexts << text;
                    // Each line weighs the same however long it is: lines of 0.9 and 0.5 average
                    // 0.7, and a threshold of 0.6 counts one of them as low.
                    confidenceSum += confidence;
                    ++lineCount;
                    if (confidence < lowThreshold)
                        ++lowLines;
                } while (!it->IsAtFinalElement(tesseract::RIL_BLOCK, tesseract::RIL_TEXTLINE)
                         && it->Next(tesseract::RIL_TEXTLINE));
                if (lines.isEmpty())
                    continue;
                const QString blockText = lineTexts.join(u'\n');
                blocks << QVariantMap{{QStringLiteral("text"), blockText},
                                      {QStringLiteral("confidence"), blockConfidence},
                                      {QStringLiteral("boundingBox"), blockBox},
                                      {QStringLiteral("lines"), lines}};
                blockTexts << blockText;
            } while (it->Next(tesseract::RIL_BLOCK));
        }

        Outcome outcome;
        outcome.reply = QVariantMap{
            {QStringLiteral("text"), blockTexts.join(u'\n')},
            {QStringLiteral("blocks"), blocks},
            {QStringLiteral("averageConfidence"), lineCount > 0 ? confidenceSum / lineCount : 0.0},
            {QStringLiteral("lowConfidenceLineCount"), lowLines},
        };
        return outcome;
    }
};

TesseractOcrService::TesseractOcrService()
    : TesseractOcrService(Options{})
{
}

TesseractOcrService::TesseractOcrService(Options options)
    : m_options(std::move(options))
    , m_worker(std::make_shared<Worker>())
{
    if (m_options.tessdataDir.isEmpty())
        m_options.tessdataDir = defaultTessdataDir();
    // A single thread runs the calls one after another, which lets Worker use its Tesseract
    // instance without a lock.
    m_pool.setMaxThreadCount(1);
    // Keep the loaded language data between pages.
    m_pool.setExpiryTimeout(-1);
}

TesseractOcrService::~TesseractOcrService()
{
    // Queued calls still run, but give up at once, so every caller's await
    // ends with "cancelled".
    m_worker->shuttingDown = true;
    m_pool.waitForDone();
    // The worker thread is gone: its Tesseract instance may go with us.
}

QString TesseractOcrService::name() const
{
    return QString::fromLatin1(kChannelName);
}

// The folder used when the options name none; TESSDATA_PREFIX wins over the fixed path.
QString TesseractOcrService::defaultTessdataDir()
{
    const QString prefix = qEnvironmentVariable("TESSDATA_PREFIX");
    if (!prefix.isEmpty())
        return prefix;
    return QStringLiteral("/usr/share/tesseract-ocr/5/tessdata");
}

QString TesseractOcrService::engineVersion()
{
    return QString::fromLatin1(tesseract::TessBaseAPI::Version());
}

// Lists the codes by file name, so "chi_sim.traineddata" gives "chi_sim". Empty files are left
// out, subfolders are not searched, and a missing folder gives an empty list.
QStringList TesseractOcrService::installedLanguageCodes(const QString &tessdataDir)
{
    QStringList codes;
    const QFileInfoList files = QDir(tessdataDir).entryInfoList(
        {QStringLiteral("*.traineddata")}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo &file : files) {
        if (file.size() > 0)
            codes << file.completeBaseName();
    }
    return codes;
}

// Empty for data the program has no tag for, such as "osd"; availability() leaves those out.
QString TesseractOcrService::tagForLanguageCode(const QString &code)
{
    for (const LanguageTag &known : kKnownLanguages) {
        if (code == QLatin1String(known.code))
            return QString::fromLatin1(known.tag);
    }
    return QString();
}

// Picks the languages to load, keeping the order of the hints and dropping repeats: "zh-CN", "en",
// "zh-Hans" give chi_sim, eng when both are installed. If no hint leads to an installed language,
// all known installed ones are used. The result is empty only when none of those is there.
QStringList TesseractOcrService::languageCodesForHints(const QStringList &hints,
                                                       const QStringList &installed)
{
    QStringList codes;
    for (const QString &hint : hints) {
        const QString code = codeForHint(hint);
        if (!code.isEmpty() && installed.contains(code) && !codes.contains(code))
            codes << code;
    }
    if (!codes.isEmpty())
        return codes;
    for (const LanguageTag &known : kKnownLanguages) {
        const QString code = QString::fromLatin1(known.code);
        if (installed.contains(code))
            codes << code;
    }
    return codes;
}

// Looks at the folder on each call, so language data added while the program runs is noticed.
QVariantMap TesseractOcrService::availability() const
{
    QVariantList tags;
    for (const QString &code : installedLanguageCodes(m_options.tessdataDir)) {
        const QString tag = tagForLanguageCode(code);
        if (!tag.isEmpty())
            tags << tag;
    }
    QVariantMap reply{{QStringLiteral("available"), !tags.isEmpty()},
                      {QStringLiteral("engine"), kEngineName},
                      {QStringLiteral("engineVersion"), engineVersion()},
                      {QStringLiteral("supportedLanguages"), tags}};
    if (tags.isEmpty())
        reply.insert(QStringLiteral("unavailableReason"), QStringLiteral("language_data_missing"));
    return reply;
}

QCoro::Task<QVariant> TesseractOcrService::invokeMethod(const QString &method,
                                                        const QVariant &arguments)
{
    if (method == u"getAvailability")
        co_return availability();
    if (method == u"recognizeImage") {
        QCoro::Task<QVariant> task = recognizeImage(arguments);
        co_return co_await task;
    }
    // Thrown inside a coroutine, so the caller meets it when awaiting the task.
    throw MissingPluginException(QStringLiteral("No implementation found for method %1 on channel %2")
                                     .arg(method, name()));
}

// Reads all it needs from `arguments` before the first co_await, since a suspended coroutine does
// not keep a reference parameter's object alive.
QCoro::Task<QVariant> TesseractOcrService::recognizeImage(const QVariant &arguments)
{
    if (arguments.typeId() != QMetaType::QVariantMap)
        throw PlatformException(QStringLiteral("invalid_argument"),
                                QStringLiteral("recognizeImage expects a map argument"));
    const QVariantMap args = arguments.toMap();
    const QVariant pathValue = args.value(QStringLiteral("absolutePath"));
    // A value of another type is treated like a missing path, not converted.
    const QString path = pathValue.typeId() == QMetaType::QString ? pathValue.toString() : QString();
    if (path.isEmpty() || !QFileInfo(path).isAbsolute())
        throw PlatformException(QStringLiteral("invalid_argument"),
                                QStringLiteral("\"absolutePath\" must be an absolute file path"));
    QStringList hints;
    // Hints that are not strings are skipped; with none left, languageCodesForHints falls back to
    // its default order.
    for (const QVariant &hint : args.value(QStringLiteral("languageHints")).toList()) {
        if (hint.typeId() == QMetaType::QString)
            hints << hint.toString();
    }

    const QStringList codes =
        languageCodesForHints(hints, installedLanguageCodes(m_options.tessdataDir));
    if (codes.isEmpty())
        throw PlatformException(QStringLiteral("language_data_missing"),
                                QStringLiteral("No Tesseract language data in %1")
                                    .arg(m_options.tessdataDir));

    // Local copies, so that the lambda captures these and not `this`; the shared pointer keeps the
    // Worker alive while the call is queued or running.
    const std::shared_ptr<Worker> worker = m_worker;
    const QString tessdataDir = m_options.tessdataDir;
    // Tesseract expects several languages joined by a plus sign, as in "chi_sim+eng".
    const QString languages = codes.join(u'+');
    const int timeoutMs = m_options.timeoutMs;
    // Added in 64 bits so that large settings cannot overflow an int. A timeout of 30000 and a
    // grace of 5000 make the caller wait at most 35 s.
    const qint64 waitLimitMs = qint64(timeoutMs) + m_options.waitGraceMs;
    const double lowThreshold = m_options.lowConfidenceThreshold;
    // Kept out of the co_await expression: GCC 12 destroys temporaries
    // there twice.
    QFuture<Outcome> future = QtConcurrent::run(&m_pool, [=] {
        return worker->recognize(tessdataDir, path, languages, timeoutMs, lowThreshold);
    });
    // Tesseract's own deadline covers the recognition proper; this one also
    // covers decoding, loading the language data and a call stuck ahead in
    // the queue, so the caller always gets an answer.
    QFutureWatcher<Outcome> watcher;
    watcher.setFuture(future);
    // A future that ends right after this check is still noticed, because the watcher delivers
    // `finished` through the event loop.
    if (!future.isFinished()) {
        auto finished = qCoro(&watcher, &QFutureWatcherBase::finished,
                              std::chrono::milliseconds(waitLimitMs));
        co_await finished;
    }
    // The wait ends on the signal or on its time limit, so the future is asked again. After a
    // timeout the worker carries on and its result is dropped.
    if (!future.isFinished())
        throw PlatformException(QStringLiteral("timeout"),
                                QStringLiteral("Text recognition did not finish within %1 s")
                                    .arg(waitLimitMs / 1000.0));
    const Outcome outcome = future.result();
    if (!outcome.errorCode.isEmpty())
        throw PlatformException(outcome.errorCode, outcome.errorMessage);
    co_return outcome.reply;
}
