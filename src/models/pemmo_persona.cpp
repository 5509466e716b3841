/*
 * Holds the fixed list of personas and finds one by its id, falling back to the first entry when
 * there is no match.
 */
#include "models/pemmo_persona.h"

const QList<PemmoPersonaProfile> &PemmoPersonaCatalog::all()
{
    // Built once, on the first call, and kept until the program ends, so the references handed out
    // below stay valid.
    static const QList<PemmoPersonaProfile> personas {
        {kWarmCompanion, QStringLiteral("温和陪伴"),
         QStringLiteral("更柔和地陪你推进阅读和复习，适合长期学习节奏。"),
         QStringLiteral("我会先陪你把当前节奏稳住"),
         QStringLiteral("适合先继续阅读、回顾笔记，再慢慢攻克卡点。")},
        {kCalmReliable, QStringLiteral("冷静可靠"),
         QStringLiteral("更克制清晰，优先给出稳定判断和明确下一步。"),
         QStringLiteral("我会先把当前信息整理清楚"),
         QStringLiteral("适合先看清当前书、笔记和问题，再做精确动作。")},
        {kStudyCoach, QStringLiteral("学习教练"),
         QStringLiteral("更强调目标推进，会主动提醒你先做最关键的一步。"),
         QStringLiteral("我会先帮你把下一步任务压缩出来"),
         QStringLiteral("适合优先推进任务、解决卡点和保持复习节奏。")},
    };
    return personas;
}

const PemmoPersonaProfile &PemmoPersonaCatalog::defaultPersona()
{
    // The order of the list matters: whichever entry stands first is the default.
    return all().first();
}

const PemmoPersonaProfile &PemmoPersonaCatalog::resolveById(const std::optional<QString> &id)
{
    // No id and an unknown id end alike in the default, so a caller always gets a persona and
    // cannot tell the two cases apart.
    if (id) {
        for (const PemmoPersonaProfile &persona : all()) {
            if (persona.id == *id)
                return persona;
        }
    }
    return defaultPersona();
}
