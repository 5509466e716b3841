#pragma once

#include "utils/json_value.h"

#include <QList>
#include <QString>

// The function tools the user's own model may call: query tools read the
// shelf, notes, progress, learner memory and book text and answer at once;
// action tools ask the program to do something and wait for the user's yes.
enum class AppToolType { query, action };

// "AppToolType.query" / "AppToolType.action".
QString appToolTypeText(AppToolType type);

struct AppTool
{
    QString name;
    QString description; // sent to the model
    JsonObject parameters; // {"type": "object", "properties": {...}, "required": [...]}
    AppToolType type = AppToolType::query;

    // {"type": "function", "function": {"name", "description", "parameters"}}.
    JsonObject toOpenAiFunction() const;
};

class PemmoToolRegistry
{
public:
    // The sixteen tools: six query tools, then ten action tools.
    static const QList<AppTool> &tools();
    // Every tool's function definition, in the same order.
    static JsonArray toOpenAiTools();
    // The tool with exactly this name (letter case counts), or null.
    static const AppTool *find(QStringView name);
};
