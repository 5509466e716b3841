#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

class MethodChannel;

// A box as the host reports it; the program stores it without reading it.
struct NativeOcrBoundingBox
{
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const NativeOcrBoundingBox &) const = default;
};

struct NativeOcrTextLine
{
    QString text;
    double confidence = 0;
    NativeOcrBoundingBox boundingBox;

    static NativeOcrTextLine fromJson(const QVariantMap &json);
    // {"text", "confidence", "boundingBox": {"x", "y", "width", "height"}}
    QByteArray toJson() const;
};

struct NativeOcrTextBlock
{
    QString text;
    double confidence = 0;
    NativeOcrBoundingBox boundingBox;
    QList<NativeOcrTextLine> lines;

    static NativeOcrTextBlock fromJson(const QVariantMap &json);
    // {"text", "confidence", "boundingBox", "lines"}, keys in this order.
    QByteArray toJson() const;
    // A JSON array of the blocks' toJson maps, as stored with a page.
    static QString listToJson(const QList<NativeOcrTextBlock> &blocks);
};

struct NativeOcrPageResult
{
    QString text;
    QList<NativeOcrTextBlock> blocks;
    double averageConfidence = 0;
    int lowConfidenceLineCount = 0;

    static NativeOcrPageResult fromJson(const QVariantMap &json);
};

struct NativeOcrAvailability
{
    bool available = false;
    std::optional<QString> engine;
    std::optional<QString> engineVersion;
    QStringList supportedLanguages;
    std::optional<QString> unavailableReason;

    static NativeOcrAvailability fromJson(const QVariantMap &json);
    // The answer for a host without the service.
    static NativeOcrAvailability unsupported();
};

// A reply whose keys carry values of the wrong type.
class NativeOcrReplyError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The program's client of the host's text recognition service on the
// "brindova/native_ocr" channel. Holds no state besides the channel, which
// must outlive it. Virtual so another implementation can stand in for it.
class NativeOcrPlatform
{
public:
    static constexpr const char *kChannelName = "brindova/native_ocr";

    explicit NativeOcrPlatform(MethodChannel &channel);
    virtual ~NativeOcrPlatform();

    // Never fails for a missing or odd host: no handler or a reply that is
    // not a map gives unsupported(), an error reply gives "unavailable" with
    // the error's code as the reason. Keys of the wrong type throw
    // NativeOcrReplyError; other failures pass through.
    virtual QCoro::Task<NativeOcrAvailability> getAvailability();

    // Every problem reaches the caller: the host's PlatformException, a
    // MissingPluginException, PlatformException("invalid_result") for a reply
    // that is not a map, or NativeOcrReplyError for keys of the wrong type.
    virtual QCoro::Task<NativeOcrPageResult> recognizeImage(QString absolutePath,
                                                            QStringList languageHints);

private:
    MethodChannel &m_channel;
};
