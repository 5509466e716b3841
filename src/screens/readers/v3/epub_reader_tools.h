#pragma once

#include <QObject>
#include <QPointer>

class AppContainer;
class BottomSheet;
class EpubAnnotationController;
class EpubReaderQuestions;
class EpubSelectionController;
class EpubReadAloud;
class EpubReadingSettings;
class EpubSearchController;
class EpubTocController;
class EpubV3ReaderScreen;
class QAction;

// The tools of the EPUB reading screen, each its own unit: the contents and
// links, the reading settings and debug sheets, the in-book search, the text
// selection, the highlights, notes and questions from the reader, and
// read-aloud. This wires them to the screen's buttons and to the keyboard:
//   Ctrl+F search, F3 / Shift+F3 next / previous hit, Escape closes the hit
//   bar (or first clears a selection), Ctrl+T contents, Ctrl+plus /
//   Ctrl+minus font size, Ctrl+C copies the selection, Ctrl+L starts or
//   stops read-aloud.
class EpubReaderTools : public QObject
{
    Q_OBJECT
public:
    EpubReaderTools(EpubV3ReaderScreen &screen, AppContainer &container);

    EpubTocController &toc() const { return *m_toc; }
    EpubReadingSettings &settings() const { return *m_settings; }
    EpubSearchController &search() const { return *m_search; }
    EpubSelectionController &selection() const { return *m_selection; }
    EpubAnnotationController &annotations() const { return *m_annotations; }
    EpubReaderQuestions &questions() const { return *m_questions; }
    EpubReadAloud &readAloud() const { return *m_readAloud; }

    BottomSheet *showReaderSettingsSheet();
    BottomSheet *showDebugSheet();
    // The named actions behind the keys ("readerFindAction", ...).
    QAction *action(const QString &objectName) const;

private:
    QAction *addAction(const char *objectName, const QList<QKeySequence> &keys);
    void updateActions();

    EpubV3ReaderScreen &m_screen;
    AppContainer &m_container;
    EpubTocController *m_toc;
    EpubReadingSettings *m_settings;
    EpubSearchController *m_search;
    EpubSelectionController *m_selection;
    EpubAnnotationController *m_annotations;
    EpubReaderQuestions *m_questions;
    EpubReadAloud *m_readAloud;
    QPointer<BottomSheet> m_settingsSheet;
    QPointer<BottomSheet> m_debugSheet;
    QList<QAction *> m_actions;
};
