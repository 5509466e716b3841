#pragma once

#include "screens/readers/v3/epub_selection_resolver.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class AppContainer;
class EpubSelectionToolbar;
class EpubV3ReaderScreen;
class QAction;
class QWidget;

// The text selection of the EPUB reading screen: binds the page views and the
// scrolled chapter view to the screen's selection host, keeps the selected
// text, shows the toolbar by a finished selection, copies (Ctrl+C) and clears
// (Escape) it, and resolves a selected text to a chapter range with its
// location strings.
class EpubSelectionController : public QObject
{
    Q_OBJECT
public:
    EpubSelectionController(EpubV3ReaderScreen &screen, AppContainer &container);

    const std::optional<QString> &selectedText() const { return m_selectedText; }
    // Where the shown selection was made.
    const EpubSelection::Origin &origin() const { return m_origin; }
    // Built on first use.
    EpubSelectionToolbar *toolbar() const;

    QList<int> selectionCandidatePageIndexes() const;
    // The chapter range and location strings of a selected text, or none.
    std::optional<EpubSelection::Context>
    resolveCurrentSelectionContext(const QString &text,
                                   const std::optional<EpubSelection::Origin> &origin
                                   = std::nullopt) const;

    // Copies the shown selection and clears it.
    void copySelection();
    void hideToolbar();

signals:
    // A toolbar item with the text read at the press (non-empty) and where
    // the selection was made.
    void highlightRequested(const QString &text, const EpubSelection::Origin &origin);
    void noteRequested(const QString &text, const EpubSelection::Origin &origin);
    void askRequested(const QString &text, const EpubSelection::Origin &origin);

private:
    void bindSurfaces();
    void selectionChanged(QObject *surface, const std::optional<QString> &text);
    void selectionStarted(QObject *surface);
    void showToolbar(QWidget *surface);
    void toolbarTriggered(int item);
    QString surfaceText() const;
    void updateActions();

    EpubV3ReaderScreen &m_screen;
    AppContainer &m_container;
    // None until a selection first shows it: laying out its labels (emoji
    // that send the font lookup through every fallback font) is costly, and
    // a hidden child is laid out by every render() of the screen.
    mutable EpubSelectionToolbar *m_toolbar = nullptr;
    std::optional<QString> m_selectedText;
    EpubSelection::Origin m_origin;
    QPointer<QObject> m_surface; // the view holding the shown selection
    QAction *m_copyAction;
    QAction *m_clearAction;
};
