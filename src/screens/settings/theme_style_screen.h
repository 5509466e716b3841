#pragma once

#include "widgets/pushed_page.h"

#include <QWidget>

class AppContainer;
class ThemePickerList;

// The theme page of the settings: an app bar with a back button over the
// theme picker.
class ThemeStyleScreen : public PushedPage
{
    Q_OBJECT
public:
    explicit ThemeStyleScreen(AppContainer &container, QWidget *parent = nullptr);

    ThemePickerList *picker() const { return m_picker; }

private:
    AppContainer &m_container;
    ThemePickerList *m_picker;
};
