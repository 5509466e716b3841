#pragma once

#include "screens/readers/v3/v3_page_view.h"

#include <QWidget>

#include <functional>

class AppLocalizations;

// The paginated body: the current page, or two pages side by side when a
// spread is used. A display index d shows page d, or pages 2d and 2d + 1 in a
// spread. Turning pages here is plain (keys, wheel); page-turn effects build
// on this.
class V3PagedViewport : public QWidget
{
    Q_OBJECT
public:
    // Makes the inputs of the page at a global page index for a side.
    using InputsProvider = std::function<V3PageViewInputs(int globalPageIndex, V3PageSide side)>;

    V3PagedViewport(const AppLocalizations &l10n, QWidget *parent = nullptr);

    void setInputsProvider(InputsProvider provider) { m_provider = std::move(provider); }
    void setPageCount(int count);
    void setSpread(bool spread);
    bool isSpread() const { return m_spread; }
    int displayIndex() const { return m_displayIndex; }
    int displayCount() const;
    // Shows a display index without animation.
    void jumpToDisplayIndex(int index);
    // Rebuilds the shown page views from the provider.
    void refresh();
    QList<V3PageView *> pageViews() const;

signals:
    // The user moved to another display index.
    void displayIndexChanged(int index);
    // A page of a spread was pressed (its global page index).
    void pageActivated(int globalPageIndex);
    void linkTapped(const QString &href);
    void annotationTapped(const ReadingAnnotation &annotation);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void turn(int delta);
    void placeViews();

    const AppLocalizations *m_l10n;
    InputsProvider m_provider;
    V3PageView *m_first;
    V3PageView *m_second;
    int m_pageCount = 0;
    int m_displayIndex = 0;
    bool m_spread = false;
};
