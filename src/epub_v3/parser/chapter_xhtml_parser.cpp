#include "epub_v3/parser/chapter_xhtml_parser.h"

#include "epub_v3/parser/chapter_inline_reader.h"
#include "epub_v3/parser/chapter_resources.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_reader.h"

#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>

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

// Elements that only group blocks: they are cut into their children, at
// every depth, so the headings and paragraphs inside keep their kind.
bool isContainer(const QString &name)
{
    static const QSet<QString> names {
        QStringLiteral("div"),    QStringLiteral("section"), QStringLiteral("article"),
        QStringLiteral("main"),   QStringLiteral("nav"),     QStringLiteral("header"),
        QStringLiteral("footer"), QStringLiteral("aside"),   QStringLiteral("hgroup"),
        QStringLiteral("figure"), QStringLiteral("dl"),      QStringLiteral("dt"),
        QStringLiteral("dd"),
    };
    return names.contains(name);
}

// The definition of a term reads indented below it, as a browser sets it,
// unless its source gives its own margin.
constexpr double kDefinitionIndentEm = 2.0;

// How far in a paragraph's own style sets its left side: its margin and its
// padding there together; none when it sets neither. `margin` stands for the
// margin it has unless it sets its own (a definition's indent).
std::optional<double> leftIndentOf(const pugi::xml_node &element,
                                   std::optional<double> margin = std::nullopt)
{
    if (const std::optional<double> own
        = parseFontScale(styleValue(element, QStringLiteral("margin-left"))))
        margin = own;
    const std::optional<double> padding
        = parseFontScale(styleValue(element, QStringLiteral("padding-left")));
    if (!margin && !padding)
        return std::nullopt;
    return margin.value_or(0) + padding.value_or(0);
}

// Elements whose text flows into the line around them. Everything else met
// inside a container starts a block of its own.
bool isInlineName(const QString &name)
{
    static const QSet<QString> names {
        QStringLiteral("a"),      QStringLiteral("abbr"),   QStringLiteral("acronym"),
        QStringLiteral("b"),      QStringLiteral("bdi"),    QStringLiteral("bdo"),
        QStringLiteral("big"),    QStringLiteral("br"),     QStringLiteral("cite"),
        QStringLiteral("code"),   QStringLiteral("data"),   QStringLiteral("del"),
        QStringLiteral("dfn"),    QStringLiteral("em"),     QStringLiteral("font"),
        QStringLiteral("i"),      QStringLiteral("ins"),    QStringLiteral("kbd"),
        QStringLiteral("label"),  QStringLiteral("mark"),   QStringLiteral("q"),
        QStringLiteral("rb"),     QStringLiteral("rp"),     QStringLiteral("rt"),
        QStringLiteral("rtc"),    QStringLiteral("ruby"),   QStringLiteral("s"),
        QStringLiteral("samp"),   QStringLiteral("small"),  QStringLiteral("span"),
        QStringLiteral("strike"), QStringLiteral("strong"), QStringLiteral("sub"),
        QStringLiteral("sup"),    QStringLiteral("time"),   QStringLiteral("tt"),
        QStringLiteral("u"),      QStringLiteral("var"),    QStringLiteral("wbr"),
    };
    return names.contains(name);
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

template<typename T> ContentBlockPtr anchoredCopy(const ContentBlock &block, const QString &id)
{
    auto copy = std::make_shared<T>(static_cast<const T &>(block));
    copy->anchorId = id;
    return copy;
}

// `block` carrying `id`, unless it has an anchor of its own.
ContentBlockPtr withAnchor(const ContentBlockPtr &block, const QString &id)
{
    if (blockAnchorId(*block))
        return block;
    switch (block->kind()) {
    case BlockKind::TextParagraph:
        return anchoredCopy<TextParagraph>(*block, id);
    case BlockKind::Heading:
        return anchoredCopy<HeadingBlock>(*block, id);
    case BlockKind::Image:
        return anchoredCopy<ImageBlock>(*block, id);
    case BlockKind::List:
        return anchoredCopy<ListBlock>(*block, id);
    case BlockKind::BlockQuote:
        return anchoredCopy<BlockQuoteBlock>(*block, id);
    case BlockKind::Table:
        return anchoredCopy<SimpleTable>(*block, id);
    case BlockKind::Divider:
        break;
    }
    return block;
}

void collectImages(const PictureReader &pictures, const pugi::xml_node &element, BlockList &out)
{
    // Small pictures side by side in one element stand so in a row.
    QList<std::shared_ptr<const ImageBlock>> row;
    const auto endRow = [&] {
        for (const std::shared_ptr<const ImageBlock> &image : sideBySide(row))
            out.append(image);
        row.clear();
    };
    for (const pugi::xml_node &child : element.children()) {
        if (child.type() != pugi::node_element || isDisplayNone(child))
            continue;
        if (isImageName(EpubXml::localName(child))) {
            if (ContentBlockPtr image = pictures.image(child))
                row.append(std::static_pointer_cast<const ImageBlock>(image));
            continue;
        }
        endRow();
        collectImages(pictures, child, out);
    }
    endRow();
}

// Every img or image element below `element` that is not hidden, in document
// order, each read as an image block.
BlockList nestedImages(const PictureReader &pictures, const pugi::xml_node &element)
{
    BlockList out;
    collectImages(pictures, element, out);
    return out;
}

// The pictures found among an element's text, as image blocks at their offsets.
QList<PictureAt> picturesAt(const PictureReader &pictures,
                            const QList<ChapterInline::PictureNode> &nodes)
{
    QList<PictureAt> out;
    for (const ChapterInline::PictureNode &node : nodes) {
        if (ContentBlockPtr block = pictures.image(node.element))
            out.append(PictureAt {node.offset, std::static_pointer_cast<const ImageBlock>(block),
                                  false, node.spaceAfter, node.afterBreak});
    }
    return out;
}

// Pictures of a paragraph without text, each a block (small ones side by
// side unless a line break parts them).
BlockList pictureBlocks(const QList<PictureAt> &pictures)
{
    BlockList out;
    qsizetype start = 0;
    const auto endRow = [&](qsizetype end) {
        QList<std::shared_ptr<const ImageBlock>> images;
        for (qsizetype i = start; i < end; ++i)
            images.append(pictures.at(i).image);
        for (const std::shared_ptr<const ImageBlock> &image : sideBySide(images))
            out.append(image);
        start = end;
    };
    for (qsizetype i = 1; i < pictures.size(); ++i) {
        if (pictures.at(i).afterBreak)
            endRow(i);
    }
    endRow(pictures.size());
    return out;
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

// A child element that starts a block of its own inside a container. A
// small picture (an icon, a key before an address, a character drawn as a
// picture) does not: it stands in the line of the text beside it, as in a
// browser.
bool startsBlock(const pugi::xml_node &child, const PictureReader &pictures)
{
    if (child.type() != pugi::node_element)
        return false;
    const QString name = lowerLocalName(child);
    if (isImageName(name)) {
        const ContentBlockPtr image = pictures.image(child);
        const auto *block = blockAs<ImageBlock>(image);
        return !block || !isInlinePicture(*block);
    }
    return !isIgnored(name) && !isInlineName(name);
}

bool hasBlockChild(const pugi::xml_node &element, const PictureReader &pictures)
{
    for (const pugi::xml_node &child : element.children()) {
        if (startsBlock(child, pictures))
            return true;
    }
    return false;
}

bool isVisibleNode(const pugi::xml_node &node)
{
    if (node.type() == pugi::node_pcdata)
        return hasVisibleText(EpubXml::str(node.value()));
    return node.type() == pugi::node_element;
}

int visibleChildCount(const pugi::xml_node &element)
{
    int count = 0;
    for (const pugi::xml_node &child : element.children()) {
        if (isVisibleNode(child)
            && !(child.type() == pugi::node_element && isIgnored(lowerLocalName(child))))
            ++count;
    }
    return count;
}

BlockList single(const ContentBlockPtr &block)
{
    return block ? BlockList {block} : BlockList {};
}

void appendJoined(RunList &runs, const TextRun &run)
{
    if (!runs.isEmpty() && runs.last().hasSameStyle(run))
        runs.last().text += run.text;
    else
        runs.append(run);
}

// One paragraph of several run lists joined by spaces (the paragraphs of a
// list item, the cells of a table row); none when it holds no text.
ContentBlockPtr joinedParagraph(const QList<RunList> &pieces)
{
    auto paragraph = std::make_shared<TextParagraph>();
    TextRun space;
    space.text = QStringLiteral(" ");
    for (const RunList &runs : pieces) {
        if (!paragraph->runs.isEmpty())
            appendJoined(paragraph->runs, space);
        for (const TextRun &run : runs)
            appendJoined(paragraph->runs, run);
    }
    if (trimText(runsText(paragraph->runs)).isEmpty())
        return nullptr;
    return paragraph;
}

// A quote shows only its paragraphs. Blocks cut out of a container inside
// one become paragraphs, so their text stays in the quote as it did when the
// container was read as one paragraph.
BlockList asQuoteParagraphs(const BlockList &blocks)
{
    BlockList out;
    for (const ContentBlockPtr &block : blocks) {
        if (const auto *heading = blockAs<HeadingBlock>(block)) {
            auto paragraph = std::make_shared<TextParagraph>();
            paragraph->runs = heading->runs;
            paragraph->anchorId = heading->anchorId;
            paragraph->textAlign = heading->textAlign;
            paragraph->pictures = heading->pictures;
            out.append(paragraph);
        } else if (const auto *list = blockAs<ListBlock>(block)) {
            for (const ListItem &item : list->items)
                out += single(joinedParagraph(item));
            // the items' pictures follow them, taking no text
            for (const PictureAt &picture : list->pictures)
                out.append(picture.image);
        } else if (const auto *table = blockAs<SimpleTable>(block)) {
            for (const TableRowBlock &row : table->rows) {
                QList<RunList> cells;
                for (const TableCellBlock &cell : row.cells)
                    cells.append(cell.runs);
                out += single(joinedParagraph(cells));
                // a quote's pictures stand between its paragraphs
                for (const TableCellBlock &cell : row.cells) {
                    for (const PictureAt &picture : cell.pictures)
                        out.append(picture.image);
                }
            }
        } else if (const auto *quote = blockAs<BlockQuoteBlock>(block)) {
            out += quote->children;
        } else {
            out.append(block);
        }
    }
    return out;
}

// The paragraphs of a definition, indented (those without a margin of their own).
BlockList indentedDefinition(const BlockList &blocks)
{
    BlockList out;
    for (const ContentBlockPtr &block : blocks) {
        const auto *paragraph = blockAs<TextParagraph>(block);
        if (paragraph && !paragraph->leftIndentEm) {
            auto copy = std::make_shared<TextParagraph>(*paragraph);
            copy->leftIndentEm = kDefinitionIndentEm;
            out.append(copy);
        } else {
            out.append(block);
        }
    }
    return out;
}

class BlockBuilder
{
public:
    explicit BlockBuilder(const PictureReader &pictures)
        : m_pictures(pictures)
    {
    }
    BlockList topLevelBlocks(const pugi::xml_node &node);

private:
    BlockList blockNode(const pugi::xml_node &node);
    BlockList container(const pugi::xml_node &element, bool topLevel);
    BlockList containerChildren(const pugi::xml_node &element);
    BlockList inlineGroup(const QList<pugi::xml_node> &nodes);
    BlockList textNode(const pugi::xml_node &node);
    // A paragraph of the element; an element with pictures and no text
    // gives its pictures instead.
    BlockList paragraph(const pugi::xml_node &element);
    std::shared_ptr<TextParagraph> makeParagraph(const pugi::xml_node &element,
                                                 QList<PictureAt> &pictures);
    BlockList heading(const pugi::xml_node &element);
    // A list; a list whose items hold pictures alone gives its pictures.
    BlockList list(const pugi::xml_node &element, bool ordered);
    ContentBlockPtr blockQuote(const pugi::xml_node &element);
    ContentBlockPtr table(const pugi::xml_node &element);

    const PictureReader &m_pictures;
};

BlockList BlockBuilder::textNode(const pugi::xml_node &node)
{
    const QString text = EpubXml::collapseWhitespace(EpubXml::str(node.value()));
    if (text.isEmpty())
        return {};
    auto block = std::make_shared<TextParagraph>();
    TextRun run;
    run.text = text;
    block->runs = {run};
    return {block};
}

// Text and inline elements between the blocks of a container: one paragraph,
// as a browser shows them. A lone text or element reads exactly as it would
// alone, so containers holding one such piece keep their text.
BlockList BlockBuilder::inlineGroup(const QList<pugi::xml_node> &nodes)
{
    QList<pugi::xml_node> visible;
    for (const pugi::xml_node &node : nodes) {
        if (isVisibleNode(node))
            visible.append(node);
    }
    if (visible.isEmpty())
        return {};
    if (visible.size() == 1)
        return visible.first().type() == pugi::node_pcdata ? textNode(visible.first())
                                                           : paragraph(visible.first());
    QList<ChapterInline::PictureNode> pictureNodes;
    RunList runs = ChapterInline::blockRuns(nodes, pictureNodes);
    QList<PictureAt> pictures = picturesAt(m_pictures, pictureNodes);
    if (runs.isEmpty())
        return pictureBlocks(pictures);
    auto block = std::make_shared<TextParagraph>();
    block->runs = std::move(runs);
    block->pictures = std::move(pictures);
    for (const pugi::xml_node &node : visible) {
        if (node.type() == pugi::node_element && (block->anchorId = anchorOf(node)))
            break;
    }
    return {block};
}

BlockList BlockBuilder::containerChildren(const pugi::xml_node &element)
{
    BlockList out;
    QList<pugi::xml_node> pending;
    for (const pugi::xml_node &child : element.children()) {
        if (child.type() == pugi::node_element && isIgnored(lowerLocalName(child)))
            continue;
        if (child.type() != pugi::node_pcdata && child.type() != pugi::node_element)
            continue;
        if (!startsBlock(child, m_pictures)) {
            pending.append(child);
            continue;
        }
        out += inlineGroup(pending);
        pending.clear();
        out += blockNode(child);
    }
    out += inlineGroup(pending);
    return out;
}

// A grouping element at any depth. A container that holds nothing to read but
// a picture stands for that picture; one without blocks inside is a paragraph
// of its own; any other is cut into its children. Below the top level a hidden
// container hides what it holds; at the top level its children are read.
BlockList BlockBuilder::container(const pugi::xml_node &element, bool topLevel)
{
    if (!topLevel && isDisplayNone(element))
        return {};
    if (!holdsText(element)) {
        if (BlockList images = nestedImages(m_pictures, element); !images.isEmpty())
            return images;
    }
    // At the top level a lone piece of text is read by itself, as it always
    // was there, so the chapter text (and every stored place in it) stays.
    if (!hasBlockChild(element, m_pictures) && !(topLevel && visibleChildCount(element) == 1)) {
        QList<PictureAt> pictures;
        if (std::shared_ptr<TextParagraph> block = makeParagraph(element, pictures)) {
            if (!block->anchorId) {
                // the id of an inline child, which it carried when read alone
                for (const pugi::xml_node &child : element.children()) {
                    if (child.type() == pugi::node_element && (block->anchorId = anchorOf(child)))
                        break;
                }
            }
            if (lowerLocalName(element) == QLatin1String("dd") && !block->leftIndentEm)
                block->leftIndentEm = kDefinitionIndentEm;
            return {block};
        }
        if (!pictures.isEmpty())
            return pictureBlocks(pictures);
        if (!topLevel)
            return {};
    }
    BlockList blocks = containerChildren(element);
    if (blocks.isEmpty() && topLevel)
        blocks = paragraph(element);
    if (lowerLocalName(element) == QLatin1String("dd"))
        blocks = indentedDefinition(blocks);
    // A link to a container that was cut up lands on its first block.
    if (const std::optional<QString> id = anchorOf(element); id && !blocks.isEmpty())
        blocks.first() = withAnchor(blocks.first(), *id);
    return blocks;
}

BlockList BlockBuilder::topLevelBlocks(const pugi::xml_node &node)
{
    if (node.type() != pugi::node_element)
        return blockNode(node);
    const QString name = lowerLocalName(node);
    if (isIgnored(name))
        return {};
    if (isContainer(name) || name == QLatin1String("svg"))
        return container(node, true);
    return blockNode(node);
}

BlockList BlockBuilder::blockNode(const pugi::xml_node &node)
{
    if (node.type() == pugi::node_pcdata)
        return textNode(node);
    if (node.type() != pugi::node_element)
        return {};

    const QString name = lowerLocalName(node);
    if (isIgnored(name))
        return {};
    if (name == QLatin1String("p"))
        return paragraph(node);
    if (isContainer(name))
        return container(node, false);
    if (name == QLatin1String("svg") && !holdsText(node)) {
        // An inline picture met while reading a container of picture and
        // text: it stands for its images, as it would at the top level.
        if (BlockList images = nestedImages(m_pictures, node); !images.isEmpty())
            return images;
    }
    if (name.size() == 2 && name.at(0) == QLatin1Char('h') && name.at(1) >= QLatin1Char('1')
        && name.at(1) <= QLatin1Char('6'))
        return heading(node);
    if (isImageName(name))
        return single(m_pictures.image(node));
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
        return list(node, name == QLatin1String("ol") && !insideNav);
    }
    if (name == QLatin1String("table")) {
        // The rows make the table block; its caption is read above it.
        BlockList blocks;
        if (!isDisplayNone(node)) {
            for (const pugi::xml_node &child : node.children()) {
                if (child.type() == pugi::node_element
                    && lowerLocalName(child) == QLatin1String("caption")) {
                    blocks += paragraph(child);
                    break;
                }
            }
        }
        blocks += single(table(node));
        return blocks;
    }
    return paragraph(node);
}

BlockList BlockBuilder::paragraph(const pugi::xml_node &element)
{
    QList<PictureAt> pictures;
    if (ContentBlockPtr block = makeParagraph(element, pictures))
        return {block};
    return pictureBlocks(pictures);
}

std::shared_ptr<TextParagraph> BlockBuilder::makeParagraph(const pugi::xml_node &element,
                                                           QList<PictureAt> &pictures)
{
    if (isDisplayNone(element))
        return nullptr;
    QList<ChapterInline::PictureNode> pictureNodes;
    RunList runs = blockRuns({element}, pictureNodes);
    pictures = picturesAt(m_pictures, pictureNodes);
    if (runs.isEmpty())
        return nullptr;
    auto block = std::make_shared<TextParagraph>();
    block->runs = std::move(runs);
    block->pictures = pictures;
    block->anchorId = anchorOf(element);
    block->textAlign = styleValue(element, QStringLiteral("text-align"));
    block->textIndentEm = parseFontScale(styleValue(element, QStringLiteral("text-indent")));
    // A definition's text, and a paragraph of it, is set in by the
    // definition's indent for a margin, its own padding further in.
    const bool definition = lowerLocalName(element) == QLatin1String("dd")
        || lowerLocalName(element.parent()) == QLatin1String("dd");
    block->leftIndentEm = leftIndentOf(
        element, definition ? std::optional<double>(kDefinitionIndentEm) : std::nullopt);
    block->rightIndentEm = parseFontScale(styleValue(element, QStringLiteral("margin-right")));
    return block;
}

BlockList BlockBuilder::heading(const pugi::xml_node &element)
{
    if (isDisplayNone(element))
        return {};
    QList<ChapterInline::PictureNode> pictureNodes;
    RunList runs = blockRuns({element}, pictureNodes);
    QList<PictureAt> pictures = picturesAt(m_pictures, pictureNodes);
    if (runs.isEmpty()) {
        // A heading drawn as a picture (a title page): the picture keeps the
        // heading's id, so links to it still land there.
        BlockList images = pictureBlocks(pictures);
        if (const std::optional<QString> id = anchorOf(element); id && !images.isEmpty())
            images.first() = withAnchor(images.first(), *id);
        return images;
    }
    auto block = std::make_shared<HeadingBlock>();
    block->runs = std::move(runs);
    block->pictures = std::move(pictures);
    block->anchorId = anchorOf(element);
    block->textAlign = styleValue(element, QStringLiteral("text-align"));
    return {block};
}

BlockList BlockBuilder::list(const pugi::xml_node &element, bool ordered)
{
    if (isDisplayNone(element))
        return {};
    QList<ListItem> items;
    // Each item's pictures stand after it: at the end of its text in the
    // list's layout text (which leaves blank items out).
    QList<PictureAt> pictures;
    int listLength = 0;
    for (const pugi::xml_node &li : element.children()) {
        if (li.type() != pugi::node_element || EpubXml::localName(li) != QLatin1String("li"))
            continue;
        ListItem item;
        QList<std::shared_ptr<const ImageBlock>> found;
        QList<ChapterInline::PictureNode> pictureNodes;
        RunList runs = blockRuns({li}, pictureNodes);
        if (!runs.isEmpty()) {
            item.append(runs);
            // each at its place in the item's text, a caption after its picture
            const int length = int(runsText(runs).size());
            for (const PictureAt &picture : picturesAt(m_pictures, pictureNodes)) {
                const int offset = std::clamp(picture.offset, 0, length);
                PictureAt placed = picture.at(listLength + offset);
                // one after the item's last word ends this item, not the next
                placed.endsItem = offset == length && length > 0;
                pictures.append(placed);
            }
        } else {
            for (const pugi::xml_node &child : li.children()) {
                for (const ContentBlockPtr &block : blockNode(child)) {
                    if (const auto *p = blockAs<TextParagraph>(block)) {
                        item.append(p->runs);
                    } else if (const auto *h = blockAs<HeadingBlock>(block)) {
                        item.append(h->runs);
                    } else if (block && block->kind() == BlockKind::Image) {
                        found.append(std::static_pointer_cast<const ImageBlock>(block));
                        continue;
                    }
                    if (block)
                        found += allBlockPictures(*block);
                }
            }
        }
        QStringList paragraphs;
        for (const RunList &paragraph : item)
            paragraphs << runsText(paragraph);
        if (const QString text = paragraphs.join(QLatin1Char(' ')); !trimText(text).isEmpty())
            listLength += int(text.size());
        for (const std::shared_ptr<const ImageBlock> &image : std::as_const(found))
            pictures.append(PictureAt {listLength, image, listLength > 0});
        if (!item.isEmpty())
            items.append(item);
    }
    if (items.isEmpty())
        return pictureBlocks(pictures);
    auto block = std::make_shared<ListBlock>();
    block->ordered = ordered;
    block->items = std::move(items);
    block->anchorId = anchorOf(element);
    block->pictures = std::move(pictures);
    return {block};
}

ContentBlockPtr BlockBuilder::blockQuote(const pugi::xml_node &element)
{
    if (isDisplayNone(element))
        return nullptr;
    // A quote's text is its paragraphs: lists, tables and headings in it,
    // right inside or deeper, become paragraphs of it.
    BlockList children;
    for (const pugi::xml_node &child : element.children())
        children += asQuoteParagraphs(blockNode(child));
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
            if (cellName == QLatin1String("td") || cellName == QLatin1String("th")) {
                QList<ChapterInline::PictureNode> pictureNodes;
                TableCellBlock read {blockRuns({cell}, pictureNodes), {}};
                // a cell of a table nested in this one is read with its
                // own row below: its pictures are drawn there
                const int length = int(runsText(read.runs).size());
                for (const ChapterInline::PictureNode &node : pictureNodes) {
                    bool nested = false;
                    for (pugi::xml_node up = node.element.parent(); up && up != cell;
                         up = up.parent()) {
                        if (EpubXml::localName(up) == QLatin1String("td")
                            || EpubXml::localName(up) == QLatin1String("th"))
                            nested = true;
                    }
                    if (nested)
                        continue;
                    if (ContentBlockPtr image = m_pictures.image(node.element))
                        read.pictures.append(
                            PictureAt {std::clamp(node.offset, 0, length),
                                       std::static_pointer_cast<const ImageBlock>(image), false,
                                       node.spaceAfter, node.afterBreak});
                }
                row.cells.append(read);
            }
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

NormalizedChapter ChapterXhtmlParser::parse(const QString &href, const QByteArray &bytes,
                                            EpubXml::Malformed malformed,
                                            const ChapterResources *resources)
{
    pugi::xml_document doc;
    EpubXml::load(doc, bytes, href.isEmpty() ? QStringLiteral("chapter") : href, malformed);
    const PictureStyles::ChapterStyles styles = PictureStyles::chapterStyles(doc, resources);
    const PictureReader pictures(styles, resources);

    const pugi::xml_node body = doc.find_node([](const pugi::xml_node &node) {
        return node.type() == pugi::node_element
            && EpubXml::localName(node) == QLatin1String("body");
    });

    NormalizedChapter chapter;
    chapter.href = href;
    BlockBuilder builder(pictures);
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
