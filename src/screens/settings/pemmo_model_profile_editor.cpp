/*
 * Builds the form for one model profile and turns what was typed into a profile that can be
 * stored, without storing anything itself. The constructor fills the fields from the given
 * profile, or from default values for a new one. A press on Save only emits saveRequested(); the
 * owner then calls outcome(), which checks the required fields, the base URL and the numbers in
 * that order and reports the first problem it meets. If all is well it hands back the profile,
 * plus a key only when one was typed.
 */
#include "screens/settings/pemmo_model_profile_editor.h"

#include "l10n/app_localizations.h"
#include "screens/settings/settings_widgets.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRandomGenerator>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

namespace {

// The kinds are kept apart because outcome() treats them differently: text that does not parse
// gives way to a default, while a non-finite number stops the save.
enum class NumberKind { Unparsed, Finite, NonFinite };

struct ParsedNumber
{
    // A default-constructed result means that the text was no number, which the plain `return {}`
    // relies on. The value counts only for Finite.
    NumberKind kind = NumberKind::Unparsed;
    double value = 0.0;
};

// Reads a decimal number the way the form accepts it. Spelled-out infinities
// and NaN, and numbers too large for a double, count as not finite so that
// they can be refused instead of being stored.
ParsedNumber parseNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    QString bare = trimmed.toLower();
    if (bare.startsWith(QLatin1Char('+')) || bare.startsWith(QLatin1Char('-')))
        bare.remove(0, 1);
    // Caught by spelling, after one sign is dropped, so that the answer does not hang on which of
    // these words the conversion accepts: "-Infinity" ends up here as "infinity".
    if (bare == QLatin1String("nan") || bare == QLatin1String("inf")
        || bare == QLatin1String("infinity"))
        return {NumberKind::NonFinite, 0.0};
    bool ok = false;
    const double value = QLocale::c().toDouble(trimmed, &ok);
    if (std::isinf(value) || (ok && std::isnan(value)))
        return {NumberKind::NonFinite, 0.0};
    if (!ok)
        return {};
    return {NumberKind::Finite, value};
}

// Pairs the value stored in a profile with its English and Chinese labels. The constructor lists
// them in this order and keeps the value as item data, which outcome() reads back, so rewording a
// label does not affect stored profiles.
const QList<std::pair<QString, std::pair<const char16_t *, const char16_t *>>> &depthChoices()
{
    static const QList<std::pair<QString, std::pair<const char16_t *, const char16_t *>>> choices
        = {
            {QStringLiteral("minimal"), {u"Minimal", u"极低"}},
            {QStringLiteral("low"), {u"Low", u"低"}},
            {QStringLiteral("medium"), {u"Medium", u"中"}},
            {QStringLiteral("high"), {u"High", u"高"}},
        };
    return choices;
}

} // namespace

PemmoModelProfileEditor::PemmoModelProfileEditor(const AppLocalizations &l10n,
                                                 std::optional<PemmoModelProfile> profile,
                                                 QWidget *parent)
    : QWidget(parent)
    , m_profile(std::move(profile))
{
    setObjectName(QStringLiteral("PemmoModelProfileEditor"));
    const PemmoModelProfile shown = m_profile.value_or(PemmoModelProfile {});
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 8, 24, 20);
    layout->setSpacing(6);

    m_title = new QLabel(isNew() ? l10n.pick(u"Add Model Profile", u"新增模型档案")
                                 : l10n.pick(u"Edit Model Profile", u"编辑模型档案"),
                         this);
    m_title->setObjectName(QStringLiteral("PemmoModelEditorTitle"));
    m_title->setProperty("role", QStringLiteral("title"));
    m_title->setStyleSheet(QStringLiteral("font-size: 20px;"));
    layout->addWidget(m_title);
    layout->addSpacing(8);

    m_name = addField(l10n.pick(u"Profile Name", u"档案名称"), QStringLiteral("ProfileNameField"),
                      shown.name);
    m_baseUrl = addField(QStringLiteral("Base URL"), QStringLiteral("BaseUrlField"), shown.baseUrl);
    m_apiKey = addField(QStringLiteral("API Key"), QStringLiteral("ApiKeyField"), QString());
    m_apiKey->setEchoMode(QLineEdit::Password);
    // U+2022, the bullet, whatever the style would draw.
    m_apiKey->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    m_apiKey->setPlaceholderText(
        isNew() ? l10n.pick(u"Enter a valid API key", u"请输入可用的 API Key")
                : l10n.pick(u"Re-enter only when you want to update the API key",
                            u"如需更新 API Key，请重新输入"));
    m_model = addField(l10n.pick(u"Model", u"模型名称"), QStringLiteral("ModelField"), shown.model);
    m_path = addField(l10n.pick(u"Request Path", u"请求路径"), QStringLiteral("RequestPathField"),
                      shown.path);
    m_timeout = addField(l10n.pick(u"Timeout (seconds)", u"超时（秒）"),
                         QStringLiteral("TimeoutField"), QString::number(shown.timeoutSeconds));
    m_timeout->setInputMethodHints(Qt::ImhDigitsOnly);
    m_temperature = addField(QStringLiteral("Temperature"), QStringLiteral("TemperatureField"),
                             decimalText(shown.temperature));
    m_temperature->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    m_topP
        = addField(QStringLiteral("Top P"), QStringLiteral("TopPField"), decimalText(shown.topP));
    m_topP->setInputMethodHints(Qt::ImhFormattedNumbersOnly);

    layout->addSpacing(4);
    m_streaming = addSwitch(l10n.pick(u"Enable Streaming", u"启用流式输出"),
                            QStringLiteral("StreamingSwitch"), shown.supportsStreaming);
    m_reasoning = addSwitch(l10n.pick(u"Enable Reasoning", u"启用思考模式"),
                            QStringLiteral("ReasoningSwitch"), shown.enableReasoning);

    auto *depthLabel = new QLabel(l10n.pick(u"Reasoning Depth", u"思考深度"), this);
    depthLabel->setProperty("role", QStringLiteral("secondary"));
    layout->addWidget(depthLabel);
    m_depth = new QComboBox(this);
    m_depth->setObjectName(QStringLiteral("ReasoningDepthChoice"));
    for (const auto &[value, texts] : depthChoices())
        m_depth->addItem(l10n.pick(texts.first, texts.second), value);
    // An effort stored by another version still shows, and saves unchanged.
    int index = m_depth->findData(shown.reasoningEffort);
    // For example, a stored "custom" is not among the four choices, so findData() gives -1 and the
    // value is appended as a fifth item at index 4, serving as both label and data.
    if (index < 0) {
        m_depth->addItem(shown.reasoningEffort, shown.reasoningEffort);
        index = m_depth->count() - 1;
    }
    m_depth->setCurrentIndex(index);
    layout->addWidget(m_depth);

    layout->addSpacing(12);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_cancel = new QPushButton(l10n.pick(u"Cancel", u"取消"), this);
    m_cancel->setObjectName(QStringLiteral("EditorCancelButton"));
    m_cancel->setProperty("variant", QStringLiteral("text"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_save = new QPushButton(l10n.pick(u"Save", u"保存"), this);
    m_save->setObjectName(QStringLiteral("EditorSaveButton"));
    m_save->setCursor(Qt::PointingHandCursor);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    layout->addLayout(buttons);

    // Cancel has no connection here; the owner wires it up through cancelButton(), since closing
    // the sheet is the owner's business.
    connect(m_save, &QPushButton::clicked, this, &PemmoModelProfileEditor::saveRequested);
}

// Appends a caption, its field and a gap to the form, so the order of the calls is the order on
// screen. The constructor must have installed its QVBoxLayout first, because the cast takes the
// widget's layout to be one.
QLineEdit *PemmoModelProfileEditor::addField(const QString &label, const QString &objectName,
                                             const QString &text)
{
    auto *caption = new QLabel(label, this);
    caption->setProperty("role", QStringLiteral("secondary"));
    auto *field = new QLineEdit(text, this);
    field->setObjectName(objectName);
    caption->setBuddy(field);
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    layout->addWidget(caption);
    layout->addWidget(field);
    layout->addSpacing(4);
    return field;
}

SettingsSwitch *PemmoModelProfileEditor::addSwitch(const QString &label, const QString &objectName,
                                                   bool on)
{
    auto *row = new QHBoxLayout;
    auto *caption = new QLabel(label, this);
    auto *toggle = new SettingsSwitch(this);
    toggle->setObjectName(objectName);
    toggle->setChecked(on);
    row->addWidget(caption, 1);
    row->addWidget(toggle);
    static_cast<QVBoxLayout *>(layout())->addLayout(row);
    return toggle;
}

bool PemmoModelProfileEditor::isValidBaseUrl(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

// Works from the current text each time and changes nothing in the form, so it can be called again
// after a correction. Blanks around a value are trimmed first, which makes a field of spaces count
// as empty. The key is required only for a new profile.
PemmoModelProfileEditor::Outcome PemmoModelProfileEditor::outcome(bool hasProfiles) const
{
    Outcome result;
    const QString name = m_name->text().trimmed();
    const QString baseUrl = m_baseUrl->text().trimmed();
    const QString model = m_model->text().trimmed();
    const QString apiKey = m_apiKey->text().trimmed();
    if (name.isEmpty() || baseUrl.isEmpty() || model.isEmpty() || (isNew() && apiKey.isEmpty())) {
        result.kind = Outcome::Kind::MissingFields;
        return result;
    }

    if (!isValidBaseUrl(baseUrl)) {
        result.kind = Outcome::Kind::InvalidBaseUrl;
        return result;
    }

    // A time-out that does not read as a whole number falls back to the
    // default; one that is not finite or under a second would make every
    // request fail at once, so it is refused like the other numbers.
    qint64 timeout = 45;
    bool invalid = false;
    bool isInteger = false;
    const qint64 wholeTimeout = QLocale::c().toLongLong(m_timeout->text().trimmed(), &isInteger);
    if (isInteger) {
        timeout = wholeTimeout;
        invalid = wholeTimeout < 1;
    } else {
        // "2.5" is finite and not under one, so it passes, but the time-out stays 45. "0.5" and
        // "inf" are refused, while "abc" or an empty field also leaves 45.
        const ParsedNumber parsed = parseNumber(m_timeout->text());
        invalid = parsed.kind == NumberKind::NonFinite
            || (parsed.kind == NumberKind::Finite && parsed.value < 1.0);
    }
    // The shared invalid flag is only ever raised here, so a good field cannot hide an earlier bad
    // one. An empty temperature gives 0.7 and an empty Top P gives 1.0.
    const auto readDouble = [&invalid](const QLineEdit *field, double fallback) {
        const ParsedNumber parsed = parseNumber(field->text());
        if (parsed.kind == NumberKind::NonFinite)
            invalid = true;
        return parsed.kind == NumberKind::Finite ? parsed.value : fallback;
    };
    const double temperature = readDouble(m_temperature, 0.7);
    const double topP = readDouble(m_topP, 1.0);
    if (invalid) {
        result.kind = Outcome::Kind::InvalidNumbers;
        return result;
    }

    // An existing profile is copied and then overwritten field by field, so whatever the form does
    // not show, such as its id, survives the edit. A new one gets two separate identifiers, one
    // for itself and one for its key reference.
    PemmoModelProfile profile = m_profile
        ? *m_profile
        : PemmoModelProfile::create(newIdentifier(), name, baseUrl, newIdentifier(), model,
                                    !hasProfiles);
    profile.name = name;
    profile.baseUrl = baseUrl;
    profile.model = model;
    profile.path = m_path->text().trimmed();
    profile.supportsStreaming = m_streaming->isChecked();
    profile.enableReasoning = m_reasoning->isChecked();
    profile.reasoningEffort = m_depth->currentData().toString();
    profile.timeoutSeconds = timeout;
    profile.temperature = temperature;
    profile.topP = topP;

    result.kind = Outcome::Kind::Ready;
    result.profile = std::move(profile);
    // An empty key can get this far only for an existing profile.
    if (!apiKey.isEmpty())
        result.apiKey = apiKey;
    return result;
}

QString PemmoModelProfileEditor::decimalText(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // The shortest form of 1.0 is "1", which becomes "1.0"; "0.7" has its point already. Text with
    // an exponent, such as "1e+20", is left alone, because ".0" after it would no longer read as a
    // number.
    if (std::isfinite(value) && !text.contains(QLatin1Char('.'))
        && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString PemmoModelProfileEditor::newIdentifier()
{
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // The two numbers are joined as text, not added. The random tail tells apart identifiers made
    // within the same microsecond, which matters because outcome() asks for two in a row. It is
    // not padded, so the length varies.
    return QString::number(micros) + QString::number(QRandomGenerator::global()->bounded(9999));
}
