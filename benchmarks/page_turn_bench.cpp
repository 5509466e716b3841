// Times the frames of the page-turn effects at a 1400 × 900 reading body:
// the page curl and the standard slide, each over a whole turn. A frame must
// stay well under 16 ms. Also times what a turn costs before its first frame
// in the reader's paged viewport (pictures of the spread before and after,
// and of the neighbour a drag reveals).
// Usage: page_turn_bench [frames per turn] [curl|standard|spread] (default 60
// frames, all three parts).

#include "l10n/app_localizations.h"
#include "screens/readers/v3/page_turn_overlay.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "widgets/page_turn_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// The machine is shared: besides the wall clock, the time this thread
// actually ran tells what a frame costs.
double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

QPixmap textPage(int index, const QSize &size)
{
    QPixmap pixmap(size);
    pixmap.fill(QColor(0xfb, 0xf8, 0xf1));
    QPainter painter(&pixmap);
    for (int line = 0; line < size.height() / 26 - 4; ++line)
        painter.drawText(
            QPointF(48, 80 + line * 26),
            QStringLiteral("Page %1, line %2: text that fills the page from edge to edge")
                .arg(index + 1)
                .arg(line + 1));
    return pixmap;
}

void run(PageTurnView &view, PageTurnView::Effect effect, const char *name, int frames)
{
    view.setEffect(effect);
    // One target for all frames, like a window's back buffer: a new 5 MB
    // image per frame would mostly time the memory's first touch.
    QImage target(view.size(), QImage::Format_RGB32);
    view.renderTurnFrame(0.5, target); // warm the picture cache
    double worst = 0, worstCpu = 0;
    QElapsedTimer total;
    total.start();
    const double cpuStart = threadCpuMs();
    for (int i = 1; i < frames; ++i) {
        QElapsedTimer clock;
        clock.start();
        const double cpu = threadCpuMs();
        view.renderTurnFrame(double(i) / frames, target);
        worstCpu = std::max(worstCpu, threadCpuMs() - cpu);
        worst = std::max(worst, clock.nsecsElapsed() / 1e6);
    }
    std::printf("%-9s mean %.2f ms, worst %.2f ms per frame; CPU mean %.2f ms, worst %.2f ms "
                "(%d frames, 1400x900)\n",
                name, total.nsecsElapsed() / 1e6 / (frames - 1), worst,
                (threadCpuMs() - cpuStart) / (frames - 1), worstCpu, frames - 1);
}

// A page of prose as the layout engine would hand it out.
LayoutPage prosePage(int index)
{
    LayoutPage page;
    page.pageIndex = index;
    int offset = index * 3000;
    page.startOffset = offset;
    for (int paragraph = 0; paragraph < 7; ++paragraph) {
        LayoutTextItem item;
        item.text = QStringLiteral(
            "Call me Ishmael. Some years ago, never mind how long precisely, having "
            "little or no money in my purse, and nothing particular to interest me "
            "on shore, I thought I would sail about a little and see the watery "
            "part of the world. ");
        item.lineCount = 5;
        item.height = 5 * 17 * 1.75;
        item.startOffset = offset;
        offset += int(item.text.size());
        item.endOffset = offset;
        page.items.append(item);
    }
    page.endOffset = offset;
    return page;
}

void runViewportTurns(int turns)
{
    AppLocalizationsEn l10n;
    V3PagedViewport viewport(l10n);
    viewport.resize(1400, 900);
    viewport.setInputsProvider([](int index, V3PageSide side) {
        V3PageViewInputs inputs;
        inputs.page = prosePage(index);
        inputs.side = side;
        inputs.pageWidth = 640;
        return inputs;
    });
    viewport.setPageCount(2 * turns + 4);
    viewport.setSpread(true);
    viewport.setTurnEffect(QStringLiteral("physical"));
    viewport.show();
    viewport.jumpToDisplayIndex(0);
    QCoreApplication::processEvents();
    double worstTurn = 0, totalTurn = 0, worstDrag = 0, totalDrag = 0;
    for (int i = 0; i < turns; ++i) {
        QElapsedTimer clock;
        clock.start();
        viewport.turnToDisplayIndex(i + 1);
        const double turn = clock.nsecsElapsed() / 1e6;
        clock.restart();
        viewport.renderDisplayItem(i + 2);
        const double drag = clock.nsecsElapsed() / 1e6;
        worstTurn = std::max(worstTurn, turn);
        totalTurn += turn;
        worstDrag = std::max(worstDrag, drag);
        totalDrag += drag;
    }
    std::printf("%-9s mean %.2f ms, worst %.2f ms to start a spread turn (%d turns)\n", "start",
                totalTurn / turns, worstTurn, turns);
    std::printf("%-9s mean %.2f ms, worst %.2f ms to draw the spread a drag reveals\n", "drag",
                totalDrag / turns, worstDrag);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(2, QString::fromLocal8Bit(argv[1]).toInt()) : 60;
    // One part alone, so that an instruction profile of it stays short.
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const auto wanted = [&](const char *part) {
        return only.isEmpty() || only == QLatin1String(part);
    };
    PageTurnView view;
    view.resize(1400, 900);
    view.setPixmapProvider(textPage);
    view.setItemCount(3);
    if (wanted("curl"))
        run(view, PageTurnView::Effect::physical, "curl", frames);
    if (wanted("standard"))
        run(view, PageTurnView::Effect::standard, "standard", frames);
    if (wanted("spread"))
        runViewportTurns(20);
    return 0;
}
