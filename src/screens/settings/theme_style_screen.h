#pragma once

#include <QWidget>

class AppBar;
class AppContainer;
class ThemePickerList;

// The theme page of the settings: an app bar with a back button over the
// theme picker.
class ThemeStyleScreen : public QWidget
{
    Q_OBJECT
public:
    explicit ThemeStyleScreen(AppContainer &container, QWidget *parent = nullptr);

    AppBar *appBar() const { return m_appBar; }
    ThemePickerList *picker() const { return m_picker; }

private:
    AppContainer &m_container;
    AppBar *m_appBar;
    ThemePickerList *m_picker;
};
