#include "epub_v3/parser/picture_page_parts.h"

#include "epub_v3/parser/picture_page.h"

#include <QHash>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace PicturePage::Parts {

namespace {

// The id a local reference names: "#a" and "url(#a)" (quoted or not) give
// "a"; anything else none.
QByteArray referencedId(const char *value)
{
    QByteArray text = QByteArray(value).trimmed();
    if (text.startsWith("url(")) {
        const qsizetype close = text.indexOf(')');
        if (close < 0)
            return {};
        text = text.mid(4, close - 4).trimmed();
        if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')
            && text.back() == text.front())
            text = text.mid(1, text.size() - 2).trimmed();
    }
    if (!text.startsWith('#'))
        return {};
    return text.mid(1);
}

// The properties whose url(#id) draws the element named again for each
// element that refers to it (a pattern for a fill or a stroke).
bool drawsReferenceAgain(const QByteArray &property)
{
    return property == "clip-path" || property == "mask" || property == "filter"
        || property == "marker" || property == "marker-start" || property == "marker-mid"
        || property == "marker-end" || property == "fill" || property == "stroke";
}

// The elements an element draws again by reference: the target of a <use>
// or an <feImage>, and the clip paths, masks, markers, filters and patterns
// it names in its attributes or its style.
std::vector<QByteArray> referencesDrawnAgain(const pugi::xml_node &element, bool isUse)
{
    std::vector<QByteArray> ids;
    for (const pugi::xml_attribute &attribute : element.attributes()) {
        const QByteArray name = attribute.name();
        if (isUse && (name == "href" || name.endsWith(":href"))) {
            const QByteArray id = referencedId(attribute.value());
            if (!id.isEmpty())
                ids.push_back(id);
        } else if (drawsReferenceAgain(name)) {
            const QByteArray id = referencedId(attribute.value());
            if (!id.isEmpty())
                ids.push_back(id);
        } else if (name == "style") {
            for (const QByteArray &declaration : QByteArray(attribute.value()).split(';')) {
                const qsizetype colon = declaration.indexOf(':');
                if (colon < 0 || !drawsReferenceAgain(declaration.left(colon).trimmed()))
                    continue;
                const QByteArray id = referencedId(declaration.mid(colon + 1).constData());
                if (!id.isEmpty())
                    ids.push_back(id);
            }
        }
    }
    return ids;
}

} // namespace

std::optional<qint64> drawnElements(const pugi::xml_node &root, qint64 limit)
{
    QHash<QByteArray, pugi::xml_node> byId; // the first element of each id
    const auto keepId = [&byId](const pugi::xml_node &node) {
        const pugi::xml_attribute id = node.attribute("id");
        if (id && id.value()[0] && !byId.contains(QByteArray(id.value())))
            byId.insert(QByteArray(id.value()), node);
    };
    if (root.type() == pugi::node_element)
        keepId(root);
    EpubXml::forEachDescendant(root, keepId);
    // Depth first without recursion (a chain of references can be as long
    // as the document): each element's count is its own weight, its
    // children's counts and those of the elements it draws again.
    std::unordered_map<pugi::xml_node_struct *, qint64> counted;
    std::unordered_set<pugi::xml_node_struct *> open;
    struct Step
    {
        pugi::xml_node node;
        bool childrenDone;
        bool inFilter;
    };
    std::vector<Step> stack {{root, false, false}};
    const auto dependencies = [&byId](const pugi::xml_node &node) {
        std::vector<pugi::xml_node> found;
        for (const pugi::xml_node &child : node.children()) {
            if (child.type() == pugi::node_element)
                found.push_back(child);
        }
        const QString name = EpubXml::localName(node);
        const bool isUse = name == QLatin1String("use") || name == QLatin1String("feImage");
        for (const QByteArray &id : referencesDrawnAgain(node, isUse)) {
            const auto target = byId.constFind(id);
            if (target != byId.constEnd())
                found.push_back(target.value());
        }
        return found;
    };
    const auto saturated = [limit](qint64 value) { return std::min(value, limit + 1); };
    while (!stack.empty()) {
        const Step step = stack.back();
        pugi::xml_node_struct *key = step.node.internal_object();
        if (!step.childrenDone) {
            if (counted.count(key)) {
                stack.pop_back();
                continue;
            }
            stack.back().childrenDone = true;
            open.insert(key);
            const bool inFilter
                = step.inFilter || EpubXml::localName(step.node) == QLatin1String("filter");
            for (const pugi::xml_node &dependency : dependencies(step.node)) {
                pugi::xml_node_struct *dependencyKey = dependency.internal_object();
                if (open.count(dependencyKey))
                    return std::nullopt; // drawn inside itself
                if (!counted.count(dependencyKey))
                    stack.push_back({dependency, false, inFilter});
            }
            continue;
        }
        stack.pop_back();
        const bool filterPrimitive
            = step.inFilter && EpubXml::localName(step.node) != QLatin1String("filter");
        // Characters placed one by one are drawn as a span each.
        qint64 total = (filterPrimitive ? kFilterPrimitiveWeight : 1)
            + placedCharacters(step.node, limit).spans;
        for (const pugi::xml_node &dependency : dependencies(step.node))
            total = saturated(total + counted.at(dependency.internal_object()));
        counted.emplace(key, total);
        open.erase(key);
    }
    return counted.at(root.internal_object());
}

int nestingDepth(const pugi::xml_node &root, int limit)
{
    // Depth first without recursion: a page may nest as deep as it is long.
    int deepest = 0;
    std::vector<std::pair<pugi::xml_node, int>> stack {{root, 1}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > limit)
            return deepest;
        for (const pugi::xml_node &child : node.children()) {
            if (child.type() == pugi::node_element)
                stack.emplace_back(child, depth + 1);
        }
    }
    return deepest;
}

} // namespace PicturePage::Parts
