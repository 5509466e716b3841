// What the reading tools (settings and debug sheets) change on the open
// book: type settings and the debug overlays.

#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"

void EpubV3ReaderScreen::setTypeSettings(double fontSize, double lineHeight)
{
    // A previewed line height is drawn but not laid out yet.
    if (fontSize == m_fontSize && lineHeight == m_lineHeight && !m_previewingLineHeight)
        return;
    m_previewingLineHeight = false;
    m_fontSize = fontSize;
    m_lineHeight = lineHeight;
    m_window->setTypeSettings(fontSize, lineHeight);
    // The scrolled view lays its chapter out itself and keeps the block at
    // the reading line; the pages come with the rebuild, which starts from
    // the current place.
    refreshScrolledView();
    m_window->scheduleViewportRebuild();
}

void EpubV3ReaderScreen::previewLineHeight(double lineHeight)
{
    if (lineHeight == m_lineHeight)
        return;
    m_lineHeight = lineHeight;
    m_previewingLineHeight = true;
    m_viewport->refresh();
    refreshScrolledView();
}

void EpubV3ReaderScreen::relayoutPages()
{
    m_window->requestRebuild();
}

void EpubV3ReaderScreen::setDebugOverlays(bool layout, bool selection)
{
    const bool changed = layout != m_debugLayout;
    m_debugLayout = layout;
    m_debugSelection = selection;
    if (changed) {
        m_viewport->refresh();
        refreshScrolledView();
    }
}
