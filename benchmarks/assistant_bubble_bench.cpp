// Streams a Markdown reply of about 5,000 characters (headings, a table, code,
// lists, quotes) into a message bubble that sits in a scrolling column under
// a question, as the chat shows it: the content grows by one chunk per update
// (a streamed reply is merged every 48 ms). Prints the cost of each update
// (set the message, lay out, paint) and of the renderer alone.
#include "app/app_container.h"
#include "models/assistant_models.h"
#include "screens/brindova_app.h"
#include "screens/home/pemmo_message_bubble.h"
#include "theme/ui/active_theme.h"
#include "widgets/assistant_markdown_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextStream>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString longReply()
{
    QString text = QStringLiteral("# 本周阅读计划\n\nHere is a plan built from your notes. ");
    const QString paragraph = QStringLiteral(
        "Reading a chapter each evening keeps the thread of the argument; 每天读一章，"
        "把关键概念记下来，周末再回顾一遍。 ");
    int section = 1;
    while (text.size() < 5000) {
        text += QStringLiteral("\n\n## Part %1\n\n").arg(section);
        text += paragraph.repeated(2);
        text += QStringLiteral("\n\n| Day | Chapter | Minutes | Focus |\n|:--|:--:|--:|--|\n");
        for (int row = 0; row < 4; ++row)
            text += QStringLiteral("| Day %1 | %2 | %3 | **key** idea `x` |\n")
                        .arg(row + 1)
                        .arg(section * 4 + row)
                        .arg(20 + row * 5);
        text += QStringLiteral("\n```python\nfor day in plan:\n    read(day.chapter)\n"
                               "    note(day.focus)\n```\n\n- [x] read\n- [ ] summarise\n\n"
                               "> A quote to remember, with ~~no~~ some emphasis.\n");
        ++section;
    }
    return text;
}

struct Stats
{
    double median = 0;
    double p95 = 0;
    double max = 0;
    double total = 0;
};

Stats stats(QList<double> values)
{
    std::sort(values.begin(), values.end());
    Stats s;
    if (values.isEmpty())
        return s;
    s.median = values.at(values.size() / 2);
    s.p95 = values.at(qMin(values.size() - 1, int(values.size() * 0.95)));
    s.max = values.last();
    for (double v : values)
        s.total += v;
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    BrindovaApp::prepareApplication();
    ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    QTextStream out(stdout);

    QTemporaryDir dir;
    AppContainer container(
        AppContainer::Options {dir.filePath(QStringLiteral("docs")), dir.filePath("prefs.ini")});

    const QString reply = longReply();
    out << "reply: " << reply.size() << " characters\n";

    // The renderer alone: Markdown to HTML.
    {
        QElapsedTimer timer;
        timer.start();
        constexpr int runs = 50;
        for (int i = 0; i < runs; ++i)
            AssistantMarkdownView::renderHtml(reply);
        out << "renderHtml of the whole reply: " << double(timer.nsecsElapsed()) / 1e6 / runs
            << " ms\n";
    }

    // The parts of one update of the whole reply: parsing the HTML into a
    // document, and laying it out at a bubble's width.
    {
        AssistantMarkdownView view(container);
        view.setMarkdown(reply);
        const QString html = AssistantMarkdownView::renderHtml(reply);
        const QString sheet = view.document()->defaultStyleSheet();
        QElapsedTimer timer;
        constexpr int runs = 20;
        qint64 parse = 0;
        qint64 lay = 0;
        for (int i = 0; i < runs; ++i) {
            QTextDocument doc;
            doc.setDefaultFont(view.font());
            doc.setDefaultStyleSheet(sheet);
            timer.start();
            doc.setHtml(html);
            parse += timer.nsecsElapsed();
            timer.start();
            doc.setTextWidth(560);
            doc.size();
            lay += timer.nsecsElapsed();
        }
        for (int i = 0; i < 5; ++i) {
            AssistantMarkdownView other(container);
            other.setLineWrapColumnOrWidth(560); // as in a bubble that has been laid out
            timer.start();
            other.setMarkdown(reply);
            const qint64 set = timer.nsecsElapsed();
            other.naturalWidth(560);
            const qint64 measured = timer.nsecsElapsed();
            other.heightForWidth(560);
            const qint64 again = timer.nsecsElapsed();
            out << "view: setMarkdown " << double(set) / 1e6 << " ms, naturalWidth "
                << double(measured - set) / 1e6 << " ms, heightForWidth "
                << double(again - measured) / 1e6 << " ms\n";
        }
        out << "whole reply: HTML into a document " << double(parse) / 1e6 / runs
            << " ms, layout at 560 px " << double(lay) / 1e6 / runs << " ms\n";
    }

    QScrollArea area;
    area.setWidgetResizable(true);
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    auto *question = new PemmoMessageBubble(container);
    question->setMessage(AssistantMessage::user(QStringLiteral("帮我制定这周的阅读计划")), false,
                         false);
    auto *bubble = new PemmoMessageBubble(container);
    layout->addWidget(question);
    layout->addWidget(bubble);
    layout->addStretch(1);
    area.setWidget(column);
    area.resize(720, 900);
    area.show();
    QCoreApplication::processEvents();

    AssistantMessage message;
    AssistantProposedOperation operation;
    operation.type = QStringLiteral("switch_theme");
    operation.label = QStringLiteral("切换主题");
    message.proposedOperations = {operation};
    AssistantAction action;
    action.type = QStringLiteral("review_notes");
    action.label = QStringLiteral("复习笔记");
    message.suggestedActions = {action};

    // Chunks of 40 characters: the size of a merge of a fast model at 48 ms.
    constexpr int chunk = 40;
    QList<double> updates;
    QList<double> setOnly;
    for (int end = chunk; end < reply.size() + chunk; end += chunk) {
        message = message.copyWith(reply.left(end));
        QElapsedTimer timer;
        timer.start();
        bubble->setMessage(message, false, true);
        setOnly << double(timer.nsecsElapsed()) / 1e6;
        // The layout pass and the paint that follow the update.
        QCoreApplication::sendPostedEvents();
        area.viewport()->repaint();
        updates << double(timer.nsecsElapsed()) / 1e6;
    }
    // The same message again (a rebuild of the list without a change).
    QElapsedTimer same;
    same.start();
    for (int i = 0; i < 100; ++i)
        bubble->setMessage(message, false, true);
    const double unchanged = double(same.nsecsElapsed()) / 1e6 / 100;

    const Stats all = stats(updates);
    const Stats set = stats(setOnly);
    out << "updates: " << updates.size() << " (" << chunk << " characters each)\n";
    out << "per update, setMessage + layout + paint: median " << all.median << " ms, p95 "
        << all.p95 << " ms, max " << all.max << " ms\n";
    out << "per update, setMessage alone: median " << set.median << " ms, p95 " << set.p95
        << " ms, max " << set.max << " ms\n";
    // The cost of an update should not grow with the reply.
    const int quarter = int(updates.size()) / 4;
    out << "per update, setMessage + layout + paint: median of the first quarter "
        << stats(updates.mid(0, quarter)).median << " ms, of the last quarter "
        << stats(updates.mid(updates.size() - quarter)).median << " ms\n";
    out << "last update (whole reply): " << updates.last() << " ms\n";
    out << "unchanged message: " << unchanged << " ms\n";
    out << "bubble height at 720 px: " << bubble->height() << " px\n";
    return 0;
}
