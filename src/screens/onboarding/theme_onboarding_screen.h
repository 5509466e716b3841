#pragma once

#include <QWidget>

class AppContainer;
class QLabel;
class QPushButton;
class ThemePickerList;

// The first-run screen: the product's name, a line of welcome and the theme
// picker, shown at every start until it is left once with "Get Started":
// that stores "theme_onboarding_done" and replaces the screen with the main
// tabs. A style tapped here is stored at once by the theme state.
class ThemeOnboardingScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr auto kDoneKey = "theme_onboarding_done";

    explicit ThemeOnboardingScreen(AppContainer &container, QWidget *parent = nullptr);

    QPushButton *startButton() const { return m_start; }
    ThemePickerList *picker() const { return m_picker; }
    QLabel *subtitleLabel() const { return m_subtitle; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void complete();
    void retranslate();
    void refreshLogo();

    AppContainer &m_container;
    QLabel *m_logo;
    QLabel *m_name;
    QLabel *m_subtitle;
    ThemePickerList *m_picker;
    QPushButton *m_start;
};
