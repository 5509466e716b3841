#pragma once

#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class Completion;
class QScrollArea;
class QVariantAnimation;

struct BottomSheetOptions
{
    // Fractions of the window's height between which the user may drag the
    // sheet by its handle.
    struct DragRange
    {
        double min = 0.0;
        double max = 1.0;
    };

    // Height as a fraction of the window (0..1]; none sizes to the content.
    // A draggable sheet opens at it.
    std::optional<double> heightFraction;
    // Draggable between these heights; dragged well below the lower one it
    // closes (when dismissible), a little below it returns to it.
    std::optional<DragRange> dragRange;
    // For sheets with text fields: may grow to nearly the full window height
    // (otherwise at most 9/16 of it) and scrolls its content.
    bool scrollControlled = false;
    // A click on the dimmed backdrop or Escape closes it without a result.
    bool dismissible = true;
    bool showDragHandle = true;
};

// A modal sheet that slides up from the bottom of the window over a dimmed
// backdrop, top corners rounded by 20. It belongs to the screen it was
// opened from (the page of the route stack, else the window) and goes with
// it; while it is the top sheet the keyboard stays in it, so Escape closes
// it before anything below. The sheet takes ownership of the content
// widget. Await its result:
//
//     const QVariant choice = co_await BottomSheet::show(this, content);
//
// Inside the content, `BottomSheet::of(this)->pop(value)` closes it with a
// value; a dismissal gives an invalid QVariant.
class BottomSheet : public QWidget
{
    Q_OBJECT
public:
    static QCoro::Task<QVariant> show(QWidget *parent, QWidget *content,
                                      BottomSheetOptions options = {});
    // Opens the sheet without waiting; the result arrives through `finished`.
    static BottomSheet *open(QWidget *parent, QWidget *content, BottomSheetOptions options = {});
    // The sheet holding `widget`, or null.
    static BottomSheet *of(const QWidget *widget);
    // The open sheet on top in `window`, or null.
    static BottomSheet *topmost(const QWidget *window);

    ~BottomSheet() override;

    void pop(const QVariant &result = {});
    QWidget *content() const { return m_content; }
    QWidget *panel() const { return m_panel; }
    const BottomSheetOptions &options() const { return m_options; }
    // Where the panel rests, in the sheet's coordinates.
    QRect panelGeometry() const;
    // The height a draggable sheet has been dragged to, as a fraction of the
    // window's; none for a sheet that is not draggable.
    std::optional<double> dragFraction() const { return m_dragFraction; }

signals:
    void finished(const QVariant &result);

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    BottomSheet(QWidget *host, QWidget *content, BottomSheetOptions options);
    void relayout();
    void keepFocus(QWidget *now);

    BottomSheetOptions m_options;
    QWidget *m_panel;
    QScrollArea *m_scroll;
    QPointer<QWidget> m_content;
    QPointer<QWidget> m_previousFocus;
    std::shared_ptr<Completion> m_completion;
    QVariantAnimation *m_slide;
    double m_progress = 0.0; // 0 hidden .. 1 shown
    bool m_closing = false;
    bool m_keepingFocus = false;
    std::optional<double> m_dragFraction;
    // A drag under way: where it started and the height it started from.
    std::optional<double> m_dragStartY;
    double m_dragStartFraction = 0.0;
    QMetaObject::Connection m_focusWatch;
};
