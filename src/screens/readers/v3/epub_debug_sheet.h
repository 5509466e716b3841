#pragma once

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_package.h"

#include <QStringList>
#include <QWidget>

#include <optional>

class EpubV3ReaderScreen;
class PreferenceStore;
class QCheckBox;

// The developer's sheet of the reading screen: facts about the opened
// package and the page window, and the two engine debug overlays.
class EpubDebugSheet : public QWidget
{
    Q_OBJECT
public:
    struct Facts
    {
        const ParsedEpub *book = nullptr;
        int parsedChapters = 0;
        int windowPages = 0;
        int cachedChapters = 0;
        std::optional<QString> firstReadableCfi;
    };

    // The fact lines, in order; a missing text shows as "--".
    static QStringList factLines(const Facts &facts);
    // "- 0: title" (or the href) for the first two spine chapters; empty
    // without chapters.
    static QStringList firstChapterLines(const ParsedEpub *book);
    static Facts factsOf(EpubV3ReaderScreen &screen);

    EpubDebugSheet(EpubV3ReaderScreen &screen, PreferenceStore &preferences,
                   QWidget *parent = nullptr);

    QCheckBox *layoutSwitch() const { return m_layout; }
    QCheckBox *selectionSwitch() const { return m_selection; }

private:
    EpubV3ReaderScreen &m_screen;
    PreferenceStore &m_preferences;
    QCheckBox *m_layout;
    QCheckBox *m_selection;
};
