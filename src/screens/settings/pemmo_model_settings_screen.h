#pragma once

#include <QWidget>

#include <qcoro/qcorotask.h>

class AppContainer;

// Stand-in: a page with a title and a back button.
class PemmoModelSettingsScreen : public QWidget
{
    Q_OBJECT
public:
    explicit PemmoModelSettingsScreen(AppContainer &container, QWidget *parent = nullptr);
    static QCoro::Task<void> push(AppContainer &container, QWidget *context);
};
