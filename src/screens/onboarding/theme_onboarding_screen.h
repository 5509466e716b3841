#pragma once

#include <QWidget>

class AppContainer;
class QLabel;
class QPushButton;

// The first-run screen, shown at every start until it is left once with its
// start button: that stores "theme_onboarding_done" and replaces the screen
// with the main tabs.
class ThemeOnboardingScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr auto kDoneKey = "theme_onboarding_done";

    explicit ThemeOnboardingScreen(AppContainer &container, QWidget *parent = nullptr);

    QPushButton *startButton() const { return m_start; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void start();
    void retranslate();
    void refreshLogo();

    AppContainer &m_container;
    QLabel *m_logo;
    QLabel *m_name;
    QPushButton *m_start;
};
