// Times the frames of the page-turn effects at a 1400 × 900 reading body:
// the page curl and the standard slide, each over a whole turn. A frame must
// stay well under 16 ms. Usage: page_turn_bench [frames per turn] (default 60).

#include "widgets/page_turn_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>

#include <algorithm>
#include <cstdio>

namespace {

QPixmap textPage(int index, const QSize &size)
{
    QPixmap pixmap(size);
    pixmap.fill(QColor(0xfb, 0xf8, 0xf1));
    QPainter painter(&pixmap);
    for (int line = 0; line < size.height() / 26 - 4; ++line)
        painter.drawText(QPointF(48, 80 + line * 26),
                         QStringLiteral("Page %1, line %2: text that fills the page from edge to edge")
                             .arg(index + 1)
                             .arg(line + 1));
    return pixmap;
}

void run(PageTurnView &view, PageTurnView::Effect effect, const char *name, int frames)
{
    view.setEffect(effect);
    view.renderTurnFrame(0.5); // warm the picture cache
    double worst = 0;
    QElapsedTimer total;
    total.start();
    for (int i = 1; i < frames; ++i) {
        QElapsedTimer clock;
        clock.start();
        view.renderTurnFrame(double(i) / frames);
        worst = std::max(worst, clock.nsecsElapsed() / 1e6);
    }
    std::printf("%-9s mean %.2f ms, worst %.2f ms per frame (%d frames, 1400x900)\n", name,
                total.nsecsElapsed() / 1e6 / (frames - 1), worst, frames - 1);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(2, QString::fromLocal8Bit(argv[1]).toInt()) : 60;
    PageTurnView view;
    view.resize(1400, 900);
    view.setPixmapProvider(textPage);
    view.setItemCount(3);
    run(view, PageTurnView::Effect::physical, "curl", frames);
    run(view, PageTurnView::Effect::standard, "standard", frames);
    return 0;
}
