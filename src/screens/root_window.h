/*
 * A main window holding the container by reference, so the container must outlive it.
 */
#pragma once

#include <QMainWindow>

class AppContainer;

// The application's one window.
class RootWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit RootWindow(AppContainer &container, QWidget *parent = nullptr);

private:
    AppContainer &m_container;
};
