#pragma once

#include <QColor>
#include <QString>
#include <QToolButton>

#include <qcoro/qcorotask.h>

#include <functional>

class AppContainer;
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

// A task that is already done, for paths that store nothing.
QCoro::Task<void> nothing();

} // namespace ReaderChrome
