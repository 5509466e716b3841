#pragma once

#include "platform/method_channel.h"

#include <QStringList>
#include <QThreadPool>

#include <memory>

// The host side of the "brindova/native_ocr" channel on Linux: on-device text
// recognition over Tesseract, answered in process.
//
// Methods:
//  - "getAvailability" (no argument) -> {"available", "engine" = "tesseract",
//    "engineVersion", "supportedLanguages" (BCP-47 tags of the installed
//    language data), "unavailableReason" when nothing usable is installed}.
//  - "recognizeImage" ({"absolutePath", "languageHints"}) -> {"text",
//    "blocks" (each with "text", "confidence", "boundingBox", "lines"),
//    "averageConfidence", "lowConfidenceLineCount"}. Boxes are in image pixels
//    from the top-left corner; confidences are Tesseract's divided by 100
//    (0..1); a line below `lowConfidenceThreshold` counts as low confidence.
//    Errors are PlatformExceptions with the codes "invalid_argument",
//    "file_not_found", "image_decode_failed", "language_data_missing",
//    "engine_init_failed", "timeout", "cancelled" and "recognition_failed".
//
// Recognition runs on one private worker thread, one image at a time; the
// Tesseract instances live on that thread only. Each call has a time limit
// after which Tesseract is told to give up.
class TesseractOcrService : public MethodChannel
{
public:
    static constexpr const char *kChannelName = "brindova/native_ocr";

    struct Options
    {
        QString tessdataDir; // empty: defaultTessdataDir()
        // Tesseract gives up on a page after this long.
        int timeoutMs = 120000;
        // The caller stops waiting after timeoutMs plus this, which also
        // covers decoding, loading language data and a call queued behind
        // another; the worker then finishes on its own.
        int waitGraceMs = 30000;
        double lowConfidenceThreshold = 0.6;
    };

    TesseractOcrService();
    explicit TesseractOcrService(Options options);
    ~TesseractOcrService() override;

    TesseractOcrService(const TesseractOcrService &) = delete;
    TesseractOcrService &operator=(const TesseractOcrService &) = delete;

    QString name() const override;
    QCoro::Task<QVariant> invokeMethod(const QString &method,
                                       const QVariant &arguments = QVariant()) override;

    // $TESSDATA_PREFIX when set, else Debian's folder of Tesseract 5.
    static QString defaultTessdataDir();
    static QString engineVersion();

    // Tesseract language codes ("eng", "chi_sim", ...) with data in the folder.
    static QStringList installedLanguageCodes(const QString &tessdataDir);
    // BCP-47 tag of a Tesseract language code, or an empty string when the
    // program has no tag for it.
    static QString tagForLanguageCode(const QString &code);
    // The Tesseract languages for the hints, in hint order and without
    // repeats, limited to the installed ones: zh-Hans (and zh, zh-CN, zh-SG)
    // -> chi_sim, zh-Hant (and zh-TW, zh-HK, zh-MO) -> chi_tra, en and en-*
    // -> eng. When no hint matches an installed language, every installed
    // language the program knows, in the order chi_sim, chi_tra, eng.
    static QStringList languageCodesForHints(const QStringList &hints,
                                             const QStringList &installed);

private:
    QVariantMap availability() const;
    QCoro::Task<QVariant> recognizeImage(const QVariant &arguments);

    struct Worker;
    Options m_options;
    std::shared_ptr<Worker> m_worker;
    QThreadPool m_pool;
};
