#pragma once

#include "models/pemmo_model_profile.h"

#include <QString>
#include <QWidget>

#include <optional>

class AppLocalizations;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SettingsSwitch;

// The form of one model profile, shown in a bottom sheet by the model
// settings page: for a new profile (none) or an existing one. The API key
// field always starts empty; the stored key is never read into it.
class PemmoModelProfileEditor : public QWidget
{
    Q_OBJECT
public:
    // What the form amounts to when the user presses Save.
    struct Outcome
    {
        enum class Kind {
            Ready, // `profile` and `apiKey` are what to store
            MissingFields, // name, base address or model empty; a new profile without key
            InvalidNumbers, // a number that is not finite, or a time-out under one second
            InvalidBaseUrl, // not an http:// or https:// address with a host
        };
        Kind kind = Kind::MissingFields;
        PemmoModelProfile profile;
        // None keeps the key that is stored for the profile.
        std::optional<QString> apiKey;
    };

    PemmoModelProfileEditor(const AppLocalizations &l10n, std::optional<PemmoModelProfile> profile,
                            QWidget *parent = nullptr);

    bool isNew() const { return !m_profile.has_value(); }

    // Reads the form. A new profile gets a fresh id and key reference and is
    // the default when `hasProfiles` is false (no profiles, or none loaded).
    Outcome outcome(bool hasProfiles) const;

    // An absolute http:// or https:// address with a host (what the model
    // client can send to).
    static bool isValidBaseUrl(const QString &text);
    // "1.0" for a whole number, else the shortest text that reads back the same.
    static QString decimalText(double value);
    // A new profile id or key reference: microseconds since the epoch followed
    // by a random number below 9999.
    static QString newIdentifier();

    QLabel *titleLabel() const { return m_title; }
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *baseUrlField() const { return m_baseUrl; }
    QLineEdit *apiKeyField() const { return m_apiKey; }
    QLineEdit *modelField() const { return m_model; }
    QLineEdit *pathField() const { return m_path; }
    QLineEdit *timeoutField() const { return m_timeout; }
    QLineEdit *temperatureField() const { return m_temperature; }
    QLineEdit *topPField() const { return m_topP; }
    SettingsSwitch *streamingSwitch() const { return m_streaming; }
    SettingsSwitch *reasoningSwitch() const { return m_reasoning; }
    QComboBox *reasoningDepth() const { return m_depth; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *saveButton() const { return m_save; }

signals:
    void saveRequested();

private:
    QLineEdit *addField(const QString &label, const QString &objectName, const QString &text);
    SettingsSwitch *addSwitch(const QString &label, const QString &objectName, bool on);

    std::optional<PemmoModelProfile> m_profile;
    QLabel *m_title;
    QLineEdit *m_name;
    QLineEdit *m_baseUrl;
    QLineEdit *m_apiKey;
    QLineEdit *m_model;
    QLineEdit *m_path;
    QLineEdit *m_timeout;
    QLineEdit *m_temperature;
    QLineEdit *m_topP;
    SettingsSwitch *m_streaming;
    SettingsSwitch *m_reasoning;
    QComboBox *m_depth;
    QPushButton *m_cancel;
    QPushButton *m_save;
};
