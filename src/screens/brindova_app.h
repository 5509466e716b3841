#pragma once

#include <QMainWindow>

#include <memory>

class AppContainer;
class ChatAssistantBridge;
class Navigator;

// The root view: the one main window. It applies the theme style (following
// the system's light/dark setting unless the style is darkElegant) and the
// interface language, and shows the first-run screen or the main tabs.
class BrindovaApp : public QMainWindow
{
    Q_OBJECT
public:
    BrindovaApp(AppContainer &container, bool showOnboarding, QWidget *parent = nullptr);
    ~BrindovaApp() override;

    // Application-wide look that does not depend on the theme: the Fusion
    // style and the fonts. Call once after the QApplication exists.
    static void prepareApplication();

    Navigator *navigator() const { return m_navigator; }
    bool showsOnboarding() const { return m_showOnboarding; }

    // The window's size, position and maximised state are kept in the
    // preferences when it closes and restored by the next launch.
    static constexpr const char *kWindowGeometryKey = "window_geometry";
    void saveWindowGeometry();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The stored geometry, pulled onto the screens of now; without one a
    // window of 1200 × 800 at most, fitted to the screen's available area.
    void restoreWindowGeometry();
    void applyTheme(bool animate);
    void applyLanguage();
    void crossFade();

    AppContainer &m_container;
    bool m_showOnboarding;
    Navigator *m_navigator;
    std::shared_ptr<ChatAssistantBridge> m_bridge;
};
