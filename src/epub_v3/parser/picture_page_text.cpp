#include "epub_v3/parser/picture_page_parts.h"

#include "epub_v3/parser/chapter_block_model.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cstring>

namespace PicturePage::Parts {

namespace {

// The numbers of a coordinate list ("0,12,24" or "0 12 24").
QStringList coordinates(const pugi::xml_node &element, const char *name)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    return EpubXml::attribute(element, name).split(separators, Qt::SkipEmptyParts);
}

bool preservesSpace(pugi::xml_node node)
{
    for (; node; node = node.parent()) {
        if (const pugi::xml_attribute space = node.attribute("xml:space"))
            return std::strcmp(space.value(), "preserve") == 0;
    }
    return false;
}

} // namespace

bool splitPlacedCharacters(pugi::xml_node element)
{
    const QStringList xs = coordinates(element, "x");
    const QStringList ys = coordinates(element, "y");
    if (xs.size() < 2 && ys.size() < 2)
        return false;
    QString text;
    for (const pugi::xml_node &child : element.children()) {
        if (child.type() == pugi::node_element)
            return false;
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += EpubXml::str(child.value());
    }
    if (!preservesSpace(element)) {
        // What the renderer would make of it: no line breaks, tabs as
        // spaces, runs of spaces as one, none at the ends.
        text.remove(QLatin1Char('\n'));
        text.replace(QLatin1Char('\t'), QLatin1Char(' '));
        static const QRegularExpression spaces(QStringLiteral(" {2,}"));
        text.replace(spaces, QStringLiteral(" "));
        text = text.trimmed();
    }
    // One place per character as a reader sees it: a letter keeps its
    // combining marks, a pair of surrogates stays whole.
    QStringList characters;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = clusters.toNextBoundary(); end > start; end = clusters.toNextBoundary()) {
        characters.append(text.mid(start, end - start));
        start = end;
    }
    if (characters.isEmpty())
        return false;
    while (element.first_child())
        element.remove_child(element.first_child());
    element.remove_attribute("x");
    element.remove_attribute("y");
    element.remove_attribute("xml:space");
    element.append_attribute("xml:space").set_value("preserve");
    const QString name = EpubXml::str(element.name());
    const QByteArray spanName
        = (name.contains(QLatin1Char(':')) ? name.section(QLatin1Char(':'), 0, 0) + QStringLiteral(":tspan")
                                            : QStringLiteral("tspan"))
              .toUtf8();
    const qsizetype placed = std::min(std::max(xs.size(), ys.size()), characters.size());
    QString rest;
    pugi::xml_node last;
    for (qsizetype i = 0; i < characters.size(); ++i) {
        if (i >= placed) {
            rest += characters.at(i);
            continue;
        }
        last = element.append_child(spanName.constData());
        if (i < xs.size())
            last.append_attribute("x").set_value(xs.at(i).toUtf8().constData());
        if (i < ys.size())
            last.append_attribute("y").set_value(ys.at(i).toUtf8().constData());
        last.append_child(pugi::node_pcdata).set_value(characters.at(i).toUtf8().constData());
    }
    if (!rest.isEmpty()) {
        pugi::xml_node text = last.first_child();
        text.set_value((EpubXml::str(text.value()) + rest).toUtf8().constData());
    }
    return true;
}

} // namespace PicturePage::Parts
