#pragma once

// For UI tests only (uses the note capture sheet and the snackbar).

#include "app/app_container.h"
#include "support/reader_fixtures.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "widgets/note_capture_sheet.h"
#include "widgets/snackbar.h"

#include <QSignalSpy>
#include <QWidget>

#include <memory>

// The text of the snackbar shown in `widget`'s window, empty without one.
inline QString snackbarText(const QWidget *widget)
{
    const Snackbar *snackbar = Snackbar::current(widget);
    return snackbar ? snackbar->text() : QString();
}

// What a picture note's sheet made of the file its picker gave.
struct PictureNotePick
{
    bool settled = false; // the sheet had taken or refused the file
    bool hasImage = false;
    QString message; // the snackbar's text, empty without one
};

// Opens a picture note's sheet, from the gallery, whose picker gives
// `path`; saves a picture of it under `screenshot` when given.
inline PictureNotePick pickForPictureNote(AppContainer &container, const QString &path,
                                          const QString &screenshot = QString())
{
    auto picker = std::make_unique<FakeImagePicker>();
    picker->files = {path};
    container.setImagePicker(std::move(picker));
    QWidget window;
    window.resize(500, 900);
    NoteCaptureSheetArgs args;
    args.imageSource = NoteImageSource::gallery;
    auto *sheet = new NoteCaptureSheet(container, args, &window);
    window.show();
    QSignalSpy initialized(sheet, &NoteCaptureSheet::initialized);
    PictureNotePick pick;
    pick.settled = initialized.wait(TestWait::kLimitMs);
    pick.hasImage = sheet->hasImage();
    pick.message = snackbarText(&window);
    if (!screenshot.isEmpty())
        grabTo(window, screenshot);
    return pick;
}
