#pragma once

// For UI tests only (uses QtWidgets).

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <functional>

// Saves a picture of `widget` as `name` into $BRINDOVA_SCREENSHOT_DIR when
// that is set (to look at screens by eye); does nothing otherwise.
inline void grabTo(QWidget &widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // Let pending layouts and page renders (a worker thread) land first.
    QTest::qWait(1000);
    widget.grab().save(dir + QLatin1Char('/') + name);
}

// The labels under `root` that draw their text as markup (rich text by
// choice, or by QLabel's guess when it looks like markup), each as its
// object name and text: a title or a name from a book, a file or a service
// shows as written, "<b>" and all.
inline QStringList labelsDrawingMarkup(const QWidget *root)
{
    QStringList found;
    for (const QLabel *label : root->findChildren<QLabel *>()) {
        const Qt::TextFormat format = label->textFormat();
        if (format == Qt::RichText
            || (format == Qt::AutoText && Qt::mightBeRichText(label->text())))
            found << label->objectName() + QStringLiteral(": ") + label->text();
    }
    return found;
}

// The texts of the labels under `root` named `objectName`.
inline QStringList textsOfLabels(const QWidget *root, const QString &objectName)
{
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>(objectName))
        texts << label->text();
    return texts;
}

// The first visible top-level T, named `objectName` when given; null when
// none is up.
template<typename T>
T *visibleTopLevel(const QString &objectName = QString())
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *match = qobject_cast<T *>(w); match && match->isVisible()
            && (objectName.isEmpty() || match->objectName() == objectName))
            return match;
    }
    return nullptr;
}

// Answers a window the code under test opens and waits on (a dialog): runs
// `answer` on the first visible top-level T, named `objectName` when given,
// as soon as it shows. Gives up after `timeoutMs`, so a window that never
// comes cannot be answered in a later test.
template<typename T>
void whenShown(std::function<void(T *)> answer, const QString &objectName = QString(),
               int timeoutMs = 10000)
{
    auto *poll = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, clock, answer, objectName, timeoutMs] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *window = qobject_cast<T *>(widget);
            if (!window || !window->isVisible()
                || (!objectName.isEmpty() && window->objectName() != objectName))
                continue;
            poll->deleteLater();
            poll->stop();
            answer(window);
            return;
        }
        if (clock->elapsed() > timeoutMs) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(5);
}
