#pragma once

#include <QList>
#include <QString>

#include <optional>

// One of the assistant's built-in voices. Texts are Chinese only; leadLine
// and suitability are catalogue data that no screen or reply shows.
struct PemmoPersonaProfile
{
    QString id; // stored in the preferences and sent with each question
    QString name;
    QString description; // shown in the persona picker
    QString leadLine;
    QString suitability;

    bool operator==(const PemmoPersonaProfile &) const = default;
};

// The fixed catalogue, in picker order: warm_companion (the default),
// calm_reliable, study_coach.
class PemmoPersonaCatalog
{
public:
    static inline const QString kWarmCompanion = QStringLiteral("warm_companion");
    static inline const QString kCalmReliable = QStringLiteral("calm_reliable");
    static inline const QString kStudyCoach = QStringLiteral("study_coach");

    static const QList<PemmoPersonaProfile> &all();
    static const PemmoPersonaProfile &defaultPersona();
    // The entry whose id equals the text exactly (case-sensitive); the
    // default for none or any other text.
    static const PemmoPersonaProfile &resolveById(const std::optional<QString> &id);
};
