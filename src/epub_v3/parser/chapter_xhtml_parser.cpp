#include "epub_v3/parser/chapter_xhtml_parser.h"

#include "epub_v3/parser/chapter_inline_reader.h"
#include "epub_v3/parser/epub_xml.h"

using ChapterInline::blockRuns;
using ChapterInline::isDisplayNone;
using ChapterInline::lowerLocalName;
using ChapterInline::parseFontScale;
using ChapterInline::styleValue;

namespace {

bool isIgnored(const QString &name)
{
    return name == QLatin1String("style") || name == QLatin1String("script")
        || name == QLatin1String("head") || name == QLatin1String("title")
        || name == QLatin1String("meta") || name == QLatin1String("link");
}

bool isContainer(const QString &name)
{
    return name == QLatin1String("nav") || name == QLatin1String("div")
        || name == QLatin1String("section") || name == QLatin1String("article")
        || name == QLatin1String("main") || name == QLatin1String("figure");
}

bool isImageName(const QString &localName)
{
    return localName == QLatin1String("img") || localName == QLatin1String("image");
}

std::optional<QString> anchorOf(const pugi::xml_node &element)
{
    const QString id = trimText(EpubXml::attribute(element, "id"));
    if (id.isEmpty())
        return std::nullopt;
    return id;
}

ContentBlockPtr parseImage(const pugi::xml_node &element)
{
    if (isDisplayNone(element))
        return nullptr;
    QString reference;
    bool found = false;
    for (const char *name : {"src", "href", "xlink:href"}) {
        if (EpubXml::hasAttribute(element, name)) {
            reference = trimText(EpubXml::attribute(element, name));
            found = true;
            break;
        }
    }
    if (!found || reference.isEmpty())
        return nullptr;
    auto image = std::make_shared<ImageBlock>();
    image->src = reference;
    image->anchorId = anchorOf(element);
    image->alt = EpubXml::collapseWhitespace(EpubXml::attribute(element, "alt"));
    return image;
}

// The first img or image element below `element`, read as an image block.
ContentBlockPtr nestedImage(const pugi::xml_node &element)
{
    const pugi::xml_node found = element.find_node([](const pugi::xml_node &node) {
        return node.type() == pugi::node_element && isImageName(EpubXml::localName(node));
    });
    return found ? parseImage(found) : nullptr;
}

bool hasVisibleText(const QString &text)
{
    for (const QChar c : text) {
        if (!isTrimmableSpace(c))
            return true;
    }
    return false;
}

// Text a reader would see in the element, besides any picture; stops at the
// first character found.
bool holdsText(const pugi::xml_node &node)
{
    for (const pugi::xml_node &child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            if (hasVisibleText(EpubXml::str(child.value())))
                return true;
        } else if (child.type() == pugi::node_element && !isIgnored(lowerLocalName(child))) {
            if (holdsText(child))
                return true;
        }
    }
    return false;
}

class BlockBuilder
{
public:
    BlockList topLevelBlocks(const pugi::xml_node &node);

private:
    BlockList blockNode(const pugi::xml_node &node);
    BlockList containerChildren(const pugi::xml_node &element);
    ContentBlockPtr paragraph(const pugi::xml_node &element);
    ContentBlockPtr heading(const pugi::xml_node &element);
    ContentBlockPtr list(const pugi::xml_node &element, bool ordered);
    ContentBlockPtr blockQuote(const pugi::xml_node &element);
    ContentBlockPtr table(const pugi::xml_node &element);
};

BlockList single(const ContentBlockPtr &block)
{
    return block ? BlockList {block} : BlockList {};
}

BlockList BlockBuilder::containerChildren(const pugi::xml_node &element)
{
    BlockList out;
    for (const pugi::xml_node &child : element.children()) {
        if (child.type() == pugi::node_element && isIgnored(lowerLocalName(child)))
            continue;
        out += blockNode(child);
    }
    return out;
}

BlockList BlockBuilder::topLevelBlocks(const pugi::xml_node &node)
{
    if (node.type() != pugi::node_element)
        return blockNode(node);
    const QString name = lowerLocalName(node);
    if (isIgnored(name))
        return {};
    if (!isContainer(name) && name != QLatin1String("svg"))
        return blockNode(node);

    // A container stands for its picture only when it holds nothing else to
    // read; a chapter wrapped in one div with a picture keeps its text.
    if (!holdsText(node)) {
        if (ContentBlockPtr image = nestedImage(node))
            return {image};
    }
    BlockList blocks = containerChildren(node);
    if (blocks.isEmpty())
        blocks = blockNode(node);
    return blocks;
}

BlockList BlockBuilder::blockNode(const pugi::xml_node &node)
{
    if (node.type() == pugi::node_pcdata) {
        const QString text = EpubXml::collapseWhitespace(EpubXml::str(node.value()));
        if (text.isEmpty())
            return {};
        auto block = std::make_shared<TextParagraph>();
        TextRun run;
        run.text = text;
        block->runs = {run};
        return {block};
    }
    if (node.type() != pugi::node_element)
        return {};

    const QString name = lowerLocalName(node);
    if (isIgnored(name))
        return {};
    if (name == QLatin1String("p"))
        return single(paragraph(node));
    if (isContainer(name)) {
        const bool text = holdsText(node);
        if (!text) {
            if (ContentBlockPtr image = nestedImage(node))
                return {image};
        } else if (nestedImage(node)) {
            // Picture and text together: keep both by reading the children
            // as blocks instead of flattening the text into one paragraph.
            return containerChildren(node);
        }
        return single(paragraph(node));
    }
    if (name == QLatin1String("svg") && !holdsText(node)) {
        // An inline picture met while reading a container of picture and
        // text: it stands for its image, as it would at the top level.
        if (ContentBlockPtr image = nestedImage(node))
            return {image};
    }
    if (name.size() == 2 && name.at(0) == QLatin1Char('h') && name.at(1) >= QLatin1Char('1')
        && name.at(1) <= QLatin1Char('6'))
        return single(heading(node));
    if (isImageName(name))
        return single(parseImage(node));
    if (name == QLatin1String("hr"))
        return {DividerBlock::shared()};
    if (name == QLatin1String("blockquote"))
        return single(blockQuote(node));
    if (name == QLatin1String("ul") || name == QLatin1String("ol")) {
        bool insideNav = false;
        for (pugi::xml_node parent = node.parent(); parent; parent = parent.parent()) {
            if (parent.type() == pugi::node_element
                && EpubXml::localName(parent) == QLatin1String("nav")) {
                insideNav = true;
                break;
            }
        }
        return single(list(node, name == QLatin1String("ol") && !insideNav));
    }
    if (name == QLatin1String("table"))
        return single(table(node));
    return single(paragraph(node));
}

ContentBlockPtr BlockBuilder::paragraph(const pugi::xml_node &element)
{
    if (isDisplayNone(element))
        return nullptr;
    RunList runs = blockRuns(element);
    if (runs.isEmpty())
        return nullptr;
    auto block = std::make_shared<TextParagraph>();
    block->runs = std::move(runs);
    block->anchorId = anchorOf(element);
    block->textAlign = styleValue(element, QStringLiteral("text-align"));
    block->textIndentEm = parseFontScale(styleValue(element, QStringLiteral("text-indent")));
    block->leftIndentEm = parseFontScale(styleValue(element, QStringLiteral("margin-left")));
    block->rightIndentEm = parseFontScale(styleValue(element, QStringLiteral("margin-right")));
    return block;
}

ContentBlockPtr BlockBuilder::heading(const pugi::xml_node &element)
{
    if (isDisplayNone(element))
        return nullptr;
    RunList runs = blockRuns(element);
    if (runs.isEmpty())
        return nullptr;
    auto block = std::make_shared<HeadingBlock>();
    block->runs = std::move(runs);
    block->anchorId = anchorOf(element);
    block->textAlign = styleValue(element, QStringLiteral("text-align"));
    return block;
}

ContentBlockPtr BlockBuilder::list(const pugi::xml_node &element, bool ordered)
{
    if (isDisplayNone(element))
        return nullptr;
    QList<ListItem> items;
    for (const pugi::xml_node &li : element.children()) {
        if (li.type() != pugi::node_element || EpubXml::localName(li) != QLatin1String("li"))
            continue;
        ListItem item;
        RunList runs = blockRuns(li);
        if (!runs.isEmpty()) {
            item.append(runs);
        } else {
            for (const pugi::xml_node &child : li.children()) {
                for (const ContentBlockPtr &block : blockNode(child)) {
                    if (const auto *p = blockAs<TextParagraph>(block))
                        item.append(p->runs);
                    else if (const auto *h = blockAs<HeadingBlock>(block))
                        item.append(h->runs);
                }
            }
        }
        if (!item.isEmpty())
            items.append(item);
    }
    if (items.isEmpty())
        return nullptr;
    auto block = std::make_shared<ListBlock>();
    block->ordered = ordered;
    block->items = std::move(items);
    block->anchorId = anchorOf(element);
    return block;
}

ContentBlockPtr BlockBuilder::blockQuote(const pugi::xml_node &element)
{
    if (isDisplayNone(element))
        return nullptr;
    BlockList children;
    for (const pugi::xml_node &child : element.children())
        children += blockNode(child);
    if (children.isEmpty())
        return nullptr;
    auto block = std::make_shared<BlockQuoteBlock>();
    block->children = std::move(children);
    block->anchorId = anchorOf(element);
    return block;
}

ContentBlockPtr BlockBuilder::table(const pugi::xml_node &element)
{
    if (isDisplayNone(element))
        return nullptr;
    QList<TableRowBlock> rows;
    // Rows at any depth, so a table nested in a cell adds its rows too.
    for (const pugi::xpath_node &found : element.select_nodes(".//*")) {
        const pugi::xml_node tr = found.node();
        if (EpubXml::localName(tr) != QLatin1String("tr"))
            continue;
        TableRowBlock row;
        for (const pugi::xml_node &cell : tr.children()) {
            if (cell.type() != pugi::node_element)
                continue;
            const QString cellName = EpubXml::localName(cell);
            if (cellName == QLatin1String("th"))
                row.isHeader = true;
            if (cellName == QLatin1String("td") || cellName == QLatin1String("th"))
                row.cells.append(TableCellBlock {blockRuns(cell)});
        }
        if (!row.cells.isEmpty())
            rows.append(row);
    }
    if (rows.isEmpty())
        return nullptr;
    auto block = std::make_shared<SimpleTable>();
    block->hasHeader = rows.first().isHeader;
    block->rows = std::move(rows);
    block->anchorId = anchorOf(element);
    return block;
}

} // namespace

NormalizedChapter ChapterXhtmlParser::parse(const QString &href, const QByteArray &bytes)
{
    pugi::xml_document doc;
    EpubXml::load(doc, bytes, href.isEmpty() ? QStringLiteral("chapter") : href);

    const pugi::xml_node body = doc.find_node([](const pugi::xml_node &node) {
        return node.type() == pugi::node_element
            && EpubXml::localName(node) == QLatin1String("body");
    });

    NormalizedChapter chapter;
    chapter.href = href;
    BlockBuilder builder;
    if (body) {
        for (const pugi::xml_node &child : body.children())
            chapter.blocks += builder.topLevelBlocks(child);
    }
    if (chapter.blocks.isEmpty()) {
        // Nothing the block reader understands: keep whatever text the
        // document has rather than showing an empty chapter.
        const QString text = EpubXml::collapseWhitespace(EpubXml::allText(doc));
        if (!text.isEmpty()) {
            auto block = std::make_shared<TextParagraph>();
            TextRun run;
            run.text = text;
            block->runs = {run};
            chapter.blocks.append(block);
        }
    }
    chapter.plainText = chapterPlainText(chapter.blocks);
    chapter.linkRanges = computeLinkRanges(chapter.blocks);
    return chapter;
}
