#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QToolButton>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>

class AppContainer;
class AppLocalizations;
class BusyIndicator;
class QLabel;
class QStackedWidget;
struct Book;

// Small pieces shared by the PDF and image readers.
namespace ReaderChrome {

// A flat icon button (Material icon name) in the given colour.
QToolButton *iconButton(const QString &iconName, const QColor &color, const QString &toolTip,
                        QWidget *parent, int iconSize = 24);

// A flexible, flat tap zone with a 40 px chevron ("chevron_left" or
// "chevron_right") that fills its share of the row.
QToolButton *tapZone(const QString &iconName, const QColor &color, QWidget *parent);

// How a reader stores its book; tests put in one that fails.
using BookSaver = std::function<QCoro::Task<void>(Book &book)>;
BookSaver repositorySaver(AppContainer &container);

// Stores `book` and then, when `raiseHome`, raises the assistant-home signal
// and logs `doneLine` (when not empty). It holds copies because it may run
// on after the screen is gone (the save on close); the container may be gone
// too by the time the save returns (tests tear theirs down between cases).
QCoro::Task<void> storeBook(BookSaver saver, QPointer<AppContainer> container, Book book,
                            bool raiseHome, QString failurePrefix, QString doneLine);

// Awaits `save`, then pops `screen` from its navigator if it still exists.
QCoro::Task<void> saveThenPop(QWidget *screen, QCoro::Task<void> save);

// A task that is already done, for paths that store nothing.
QCoro::Task<void> nothing();

struct FrameOptions
{
    // Object names start with it ("pdf" gives pdfBack, pdfReaderRail, ...).
    QString namePrefix;
    QColor iconColor;
    QColor chevronColor;
    QString titleStyleSheet;
    QString pageListToolTip;
    // Shown right of the title, 16 px before the crop button (the page
    // indicator); may be null.
    QWidget *afterTitle = nullptr;
    bool withAppend = false;
};

// The frame both readers share: a portrait bar (back, page list, title,
// crop, append), a landscape rail with the same actions, previous/next tap
// zones on either side of the body, and a body that shows a spinner until
// the content is there. Lays itself out on `screen`.
class ReaderFrame
{
public:
    static constexpr int kRailWidth = 60;
    static constexpr int kMaxLandscapeBodyWidth = 800;

    ReaderFrame(QWidget *screen, const AppLocalizations &l10n, const FrameOptions &options);

    // Landscape is a screen wider than tall. Without chrome (still loading)
    // only the body shows. Returns whether it is landscape.
    bool applyOrientation(bool showChrome = true);

    enum class Action { back, pageList, crop, append, previous, next };
    // Runs `action` when any control of `which` is clicked (the bar's and
    // the rail's alike).
    void on(Action which, QObject *context, const std::function<void()> &action);

    QWidget *topBar = nullptr;
    QLabel *title = nullptr;
    QWidget *rail = nullptr;
    QToolButton *previousZone = nullptr;
    QToolButton *nextZone = nullptr;
    QStackedWidget *body = nullptr;
    QWidget *spinnerPage = nullptr;
    BusyIndicator *spinner = nullptr;

private:
    QList<QToolButton *> &controls(Action which)
    {
        return m_controls[static_cast<std::size_t>(which)];
    }

    QWidget *m_screen;
    std::array<QList<QToolButton *>, 6> m_controls;
};

} // namespace ReaderChrome
