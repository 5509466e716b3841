#pragma once

#include "models/book.h"
#include "models/tag.h"
#include "notes/note_capture_builder.h"
#include "services/native_ocr_platform.h"

#include <QByteArray>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class AppContainer;
class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

// What a caller starts the capture sheet from; every member is optional.
struct NoteCaptureSheetArgs
{
    std::optional<Book> book; // the book the note belongs to
    std::optional<QString> initialText; // body text; hides the camera and gallery buttons
    std::optional<QByteArray> initialImageBytes; // a picture; recognised at start
    std::optional<double> progress; // reading progress stored with the note
    std::optional<QString> cfi; // location string stored with the note
    std::optional<QString> initialComment;
    bool autoPickImage = false; // take a picture as soon as the sheet shows
    std::optional<NoteImageSource> imageSource; // picker source at start (camera when none)
};

// The one screen that creates a note: a body text, an optional picture with
// on-device text recognition, a comment and tags. Save stores the note,
// attaches the tags, raises the notes and assistant-home signals, records
// "note.created" and closes the sheet with true.
//
//     const bool saved = co_await NoteCaptureSheet::show(this, container, {.book = book});
class NoteCaptureSheet : public QWidget
{
    Q_OBJECT
public:
    NoteCaptureSheet(AppContainer &container, NoteCaptureSheetArgs args, QWidget *parent = nullptr);
    ~NoteCaptureSheet() override;

    // Shows the sheet over `parent`'s window (scroll-controlled); true when a
    // note was saved.
    static QCoro::Task<bool> show(QWidget *parent, AppContainer &container,
                                  NoteCaptureSheetArgs args = {});

    const NoteCaptureSheetArgs &args() const { return m_args; }
    QPlainTextEdit *bodyField() const { return m_body; }
    QPlainTextEdit *commentField() const { return m_comment; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cameraButton() const { return m_camera; }
    QPushButton *galleryButton() const { return m_gallery; }
    QWidget *modeSegments() const { return m_modes; }
    QLabel *failedLabel() const { return m_failed; }
    QLabel *engineLabel() const { return m_engine; }

    bool hasImage() const { return !m_imageBytes.isEmpty(); }
    bool showOcrModes() const;
    bool isRecognising() const { return m_recognising; }
    bool recognitionFailed() const { return m_failedMark; }
    bool isSaving() const { return m_saving; }
    std::optional<QString> recognisedText() const { return m_recognisedText; }
    NoteImageSaveMode saveMode() const { return m_saveMode; }
    void setSaveMode(NoteImageSaveMode mode);
    const TagList &chosenTags() const { return m_tags; }
    void setChosenTags(const TagList &tags);
    // The id of the note stored by a save that then failed; a retry updates it.
    std::optional<qint64> storedNoteId() const { return m_storedId; }

    QCoro::Task<void> initialize();
    QCoro::Task<void> pickImage(NoteImageSource source);
    QCoro::Task<void> runOcrOnBytes(QByteArray bytes);
    QCoro::Task<void> runOcrOnPath(QString path);
    QCoro::Task<void> openTagSelection();
    QCoro::Task<void> saveNote();

    // The draft Save would store now.
    NoteCaptureDraft draft() const;

signals:
    // After the first frame's start-up (availability, picker, recognition).
    void initialized();
    void recognitionFinished();
    void saved(qint64 noteId);
    void saveFailed(const QString &error);

private:
    QCoro::Task<void> loadOcrAvailability();
    void refresh();
    void refreshTags();

    AppContainer &m_container;
    NoteCaptureSheetArgs m_args;
    QByteArray m_imageBytes;
    TagList m_tags;
    bool m_saving = false;
    bool m_recognising = false;
    std::optional<QString> m_recognisedText;
    std::optional<QString> m_recognitionEngine;
    std::optional<NativeOcrAvailability> m_availability;
    bool m_failedMark = false;
    NoteImageSaveMode m_saveMode = NoteImageSaveMode::rich;
    std::optional<qint64> m_storedId;

    QPushButton *m_save;
    QWidget *m_sourceButtons;
    QPushButton *m_camera;
    QPushButton *m_gallery;
    QLabel *m_picture;
    QWidget *m_modes;
    QButtonGroup *m_modeGroup;
    QWidget *m_running;
    QLabel *m_failed;
    QPlainTextEdit *m_body;
    QLabel *m_engine;
    QPlainTextEdit *m_comment;
    QHBoxLayout *m_tagRow;
};
