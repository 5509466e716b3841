/*
 * Builds the fixed table of tools offered to the model and looks tools up by name. Small helpers
 * describe parameters, schema() turns them into a JSON Schema object, and makeTools() puts the
 * entries together once, on first use. The tool loop sends the whole table with its model calls,
 * then uses find() on each name the model returns; the type stored in the entry decides whether
 * the tool runs at once or waits for the user.
 */
#include "services/pemmo_tool_registry.h"

namespace {

// One parameter of a tool before it becomes JSON. enumValues lists the allowed strings; empty
// means no restriction, and schema() ignores it for arrays.
struct Param
{
    QString name;
    QString type; // "integer", "string", "array"
    QString description;
    QStringList enumValues;
};

// Builds the "parameters" object. For example, a string parameter "mode" with the values paginated
// and scrolled becomes a property with type, enum and description. Names in required are not
// checked against params, so a misspelt one would demand an argument that the schema doesn't
// describe. Without parameters, both properties and required are present but empty.
JsonObject schema(const QList<Param> &params, const QStringList &required)
{
    JsonObject properties;
    for (const Param &param : params) {
        JsonObject property {{QStringLiteral("type"), param.type}};
        // Arrays are always declared as lists of strings; an array of another element type would
        // need its own branch here.
        if (param.type == QLatin1String("array"))
            property.insert(QStringLiteral("items"),
                            JsonObject {{QStringLiteral("type"), "string"}});
        else if (!param.enumValues.isEmpty())
            property.insert(QStringLiteral("enum"), JsonValue::fromStringList(param.enumValues));
        property.insert(QStringLiteral("description"), param.description);
        properties.insert(param.name, std::move(property));
    }
    return JsonObject {
        {QStringLiteral("type"), "object"},
        {QStringLiteral("properties"), std::move(properties)},
        {QStringLiteral("required"), JsonValue::fromStringList(required)},
    };
}

AppTool tool(const QString &name, AppToolType type, const QString &description,
             const QList<Param> &params = {}, const QStringList &required = {})
{
    // The braces fill AppTool by position, so this order must follow the order of its fields.
    return AppTool {name, description, schema(params, required), type};
}

// The name must stay equal to bookIdKey in makeTools(), which lists it as required. The
// description can be replaced where the id plays another part, as in draft_note, where it is
// optional.
Param bookId(const QString &description = QStringLiteral("书籍 ID"))
{
    return {QStringLiteral("book_id"), QStringLiteral("integer"), description, {}};
}

// A free string, or a choice when values are given.
Param text(const QString &name, const QString &description, const QStringList &values = {})
{
    return {name, QStringLiteral("string"), description, values};
}

Param tagNames()
{
    return {
        QStringLiteral("tag_names"), QStringLiteral("array"), QStringLiteral("标签名称列表"), {}};
}

// Names, descriptions and parameters are what the model sees. Limits written in a description,
// such as 10 by default and 30 at most for get_recent_notes, are only a request to the model: the
// schema has no bounds, so the code that reads the arguments must apply them. A parameter left out
// of the last list, such as category of create_tag, is optional. A new query also needs support in
// the executor; a new action needs it in the argument check and in the runner.
QList<AppTool> makeTools()
{
    using T = AppToolType;
    const QString bookIdKey = QStringLiteral("book_id");
    return {
        tool(QStringLiteral("get_library_books"), T::query,
             QStringLiteral(
                 "获取用户书架上的所有书籍，包括书名、作者、格式、阅读进度和最近阅读时间。")),
        tool(QStringLiteral("get_notes_for_book"), T::query,
             QStringLiteral("获取指定书籍的所有笔记，包括划线内容和用户注释。"), {bookId()},
             {bookIdKey}),
        tool(QStringLiteral("get_recent_notes"), T::query,
             QStringLiteral("获取用户最近的笔记，可跨书籍。"),
             {{QStringLiteral("limit"),
               QStringLiteral("integer"),
               QStringLiteral("返回笔记数量，默认 10，最大 30"),
               {}}}),
        tool(QStringLiteral("get_reading_progress"), T::query,
             QStringLiteral(
                 "获取指定书籍的详细阅读进度，包括当前页、总页数、进度百分比和最近阅读时间。"),
             {bookId()}, {bookIdKey}),
        tool(QStringLiteral("get_user_memory"), T::query,
             QStringLiteral("获取Pemmo对用户的记忆摘要，包括学习重点和偏好。")),
        tool(QStringLiteral("search_book_content"), T::query,
             QStringLiteral("在指定书籍的正文内容中搜索关键词，返回匹配片段及其所在章节。仅支持 "
                            "EPUB 格式书籍。"),
             {bookId(),
              text(QStringLiteral("query"), QStringLiteral("搜索关键词")),
              {QStringLiteral("max_results"),
               QStringLiteral("integer"),
               QStringLiteral("最大返回结果数，默认 5"),
               {}}},
             {bookIdKey, QStringLiteral("query")}),
        tool(QStringLiteral("open_book"), T::action,
             QStringLiteral("打开指定书籍进入阅读界面。需要用户确认。"), {bookId()}, {bookIdKey}),
        tool(QStringLiteral("search_books"), T::action,
             QStringLiteral("跳转到书架页并填入搜索词。需要用户确认。"),
             {text(QStringLiteral("query"), QStringLiteral("搜索词"))}, {QStringLiteral("query")}),
        tool(QStringLiteral("search_notes"), T::action,
             QStringLiteral("跳转到笔记页并填入搜索词。需要用户确认。"),
             {text(QStringLiteral("query"), QStringLiteral("搜索词"))}, {QStringLiteral("query")}),
        tool(QStringLiteral("switch_reader_mode"), T::action,
             QStringLiteral("切换 EPUB 阅读模式为翻页或滚动。需要用户确认。"),
             {text(QStringLiteral("mode"), QStringLiteral("阅读模式"),
                   {QStringLiteral("paginated"), QStringLiteral("scrolled")})},
             {QStringLiteral("mode")}),
        tool(QStringLiteral("switch_app_theme"), T::action,
             QStringLiteral("切换应用主题。需要用户确认。"),
             {text(QStringLiteral("theme"), QStringLiteral("主题名称"),
                   {QStringLiteral("cleanMinimal"), QStringLiteral("warmScholarly"),
                    QStringLiteral("darkElegant"), QStringLiteral("vibrantYouth")})},
             {QStringLiteral("theme")}),
        tool(QStringLiteral("draft_note"), T::action,
             QStringLiteral("打开笔记草稿弹窗，预填内容。需要用户确认。"),
             {text(QStringLiteral("content"), QStringLiteral("笔记草稿内容")),
              bookId(QStringLiteral("关联书籍 ID（可选）"))},
             {QStringLiteral("content")}),
        tool(QStringLiteral("open_tab"), T::action,
             QStringLiteral("跳转到应用的指定主标签页。需要用户确认。"),
             {text(QStringLiteral("tab"), QStringLiteral("目标标签页"),
                   {QStringLiteral("home"), QStringLiteral("library"), QStringLiteral("notes"),
                    QStringLiteral("settings")})},
             {QStringLiteral("tab")}),
        tool(QStringLiteral("create_tag"), T::action,
             QStringLiteral("创建一个新标签。需要用户确认。"),
             {text(QStringLiteral("name"), QStringLiteral("标签名称")),
              text(QStringLiteral("category"), QStringLiteral("标签分组（可选）"))},
             {QStringLiteral("name")}),
        tool(QStringLiteral("set_book_tags"), T::action,
             QStringLiteral("为指定书籍设置标签（替换现有标签）。需要用户确认。"),
             {bookId(), tagNames()}, {bookIdKey, QStringLiteral("tag_names")}),
        tool(QStringLiteral("set_note_tags"), T::action,
             QStringLiteral("为指定笔记设置标签（替换现有标签）。需要用户确认。"),
             {{QStringLiteral("note_id"), QStringLiteral("integer"), QStringLiteral("笔记 ID"), {}},
              tagNames()},
             {QStringLiteral("note_id"), QStringLiteral("tag_names")}),
    };
}

} // namespace

QString appToolTypeText(AppToolType type)
{
    return type == AppToolType::query ? QStringLiteral("AppToolType.query")
                                      : QStringLiteral("AppToolType.action");
}

// Wraps the entry in the function format of the OpenAI chat API. The type is left out, so the
// model learns of a needed confirmation only from the description text.
JsonObject AppTool::toOpenAiFunction() const
{
    return JsonObject {
        {QStringLiteral("type"), "function"},
        {QStringLiteral("function"),
         JsonObject {{QStringLiteral("name"), name},
                     {QStringLiteral("description"), description},
                     {QStringLiteral("parameters"), parameters}}},
    };
}

const QList<AppTool> &PemmoToolRegistry::tools()
{
    // Built on the first call and constant from then on, so references and the pointers from
    // find() stay valid while the program runs.
    static const QList<AppTool> list = makeTools();
    return list;
}

// Makes a new array on each call, which the caller may move or change without touching the table.
JsonArray PemmoToolRegistry::toOpenAiTools()
{
    JsonArray list;
    for (const AppTool &tool : tools())
        list.push_back(tool.toOpenAiFunction());
    return list;
}

// A plain scan that is quick enough for so short a table. "Open_Book" does not match "open_book"
// and gives null, which the tool loop answers with an error for the model. The pointer refers to
// the shared table and must not be deleted.
const AppTool *PemmoToolRegistry::find(QStringView name)
{
    for (const AppTool &tool : tools()) {
        if (tool.name == name)
            return &tool;
    }
    return nullptr;
}
