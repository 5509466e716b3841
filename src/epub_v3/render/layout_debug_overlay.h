#pragma once

#include <QPointer>
#include <QWidget>

class LayoutDebugBadge;

// Decorates a page view with a small badge naming the engine's active debug
// overlays ("layout", "selection"). What the overlays draw on the page is the
// reading screen's business; this only tells the developer they are on.
class LayoutDebugOverlay : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kBadgeMargin = 12;

    // Takes ownership of `child`, which fills the overlay.
    explicit LayoutDebugOverlay(QWidget *child, bool showLayout = false, bool showSelection = false,
                                QWidget *parent = nullptr);

    QWidget *child() const { return m_child; }
    bool showLayout() const { return m_showLayout; }
    bool showSelection() const { return m_showSelection; }
    void setShowLayout(bool show);
    void setShowSelection(bool show);

    // The badge text, empty when both overlays are off.
    QString badgeText() const;
    // The badge, or null while it is hidden; for tests and screenshots.
    QWidget *badge() const;

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateBadge();

    QPointer<QWidget> m_child;
    LayoutDebugBadge *m_badge = nullptr;
    bool m_showLayout = false;
    bool m_showSelection = false;
};
