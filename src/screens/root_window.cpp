/*
 * Sets up the main window with a set title, a starting size and one centred label; the container
 * is only stored.
 */
#include "screens/root_window.h"

#include "providers/app_container.h"

#include <QLabel>

RootWindow::RootWindow(AppContainer &container, QWidget *parent)
    : QMainWindow(parent)
    , m_container(container)
{
    setWindowTitle(QStringLiteral("Brindova"));
    resize(1200, 800);
    auto *label = new QLabel(QStringLiteral("Brindova"), this);
    label->setAlignment(Qt::AlignCenter);
    setCentralWidget(label);
}
