#pragma once

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <optional>

class AppLocalizations;
class QPushButton;

// Asks whether pictures become an image gallery or an EPUB compiled from
// them. Exposed so tests can press its buttons.
class ImageImportModeDialog : public QDialog
{
    Q_OBJECT
public:
    enum Answer { Cancelled = 0, Gallery = 1, Epub = 2 };

    ImageImportModeDialog(QWidget *parent, const AppLocalizations &l10n);

    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *galleryButton() const { return m_gallery; }
    QPushButton *epubButton() const { return m_epub; }

private:
    QPushButton *m_cancel;
    QPushButton *m_gallery;
    QPushButton *m_epub;
};

// True keeps the pictures as an image gallery, false compiles them into an
// EPUB; none when cancelled or dismissed.
QCoro::Task<std::optional<bool>> promptImageImportMode(QWidget *parent,
                                                       const AppLocalizations &l10n);
