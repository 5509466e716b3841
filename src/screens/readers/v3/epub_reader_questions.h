#pragma once

#include "epub_v3/layout/layout_page.h"
#include "models/reading_annotation.h"
#include "screens/readers/v3/epub_selection_resolver.h"

#include <QByteArray>
#include <QObject>

#include <qcoro/qcorotask.h>

class AppContainer;
class EpubSelectionController;
class EpubV3ReaderScreen;

// Notes and questions from the EPUB reading screen: a note from the
// selection or from a highlight (through the note capture sheet), and a
// question to Pemmo about the selection or about a picture of the book,
// handed to the assistant through ReaderAssistantBridge.
class EpubReaderQuestions : public QObject
{
    Q_OBJECT
public:
    EpubReaderQuestions(EpubV3ReaderScreen &screen, AppContainer &container,
                        EpubSelectionController &selection);

    QCoro::Task<void> openNoteCaptureSheet(QString text, EpubSelection::Origin origin);
    QCoro::Task<void> appendNoteFromAnnotation(ReadingAnnotation annotation);
    QCoro::Task<void> askPemmoAboutSelection(QString text, EpubSelection::Origin origin);
    QCoro::Task<void> askPemmoAboutImage(QByteArray bytes, bool isSvg, LayoutImageItem item);

private:
    void bindImageBlocks();
    void imageQuestionFailed(const QString &error, bool unsupported);

    EpubV3ReaderScreen &m_screen;
    AppContainer &m_container;
    EpubSelectionController &m_selection;
};
