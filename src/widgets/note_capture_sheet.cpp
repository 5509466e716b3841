/*
 * Builds the form for a note with text, picture, comment and tags, and runs its work as QCoro
 * coroutines on the widget. Start-up asks whether text recognition is available, then either opens
 * a picker or recognises the picture it was given; both ways meet in runOcrOnPath, which may fill
 * the body field. State lives in the members, and refresh derives visibility, enabled state and
 * the picture from them, so code that changes a member calls refresh afterwards. Saving turns the
 * fields into a draft, builds a note from it, stores it, attaches the tags and closes the sheet
 * with true. The sheet can be destroyed during a co_await, which is why the coroutines hold a
 * QPointer to it.
 */
#include "widgets/note_capture_sheet.h"

#include "app/app_container.h"
#include "library/tag_names.h"
#include "platform/image_picker.h"
#include "repositories/assistant_event_logger.h"
#include "services/book_import_service.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/image_page_probe.h"
#include "utils/logger.h"
#include "utils/text_utils.h"
#include "widgets/bottom_sheet.h"
#include "widgets/dialog_result.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"
#include "widgets/tag_selection_sheet.h"
#include "widgets/text_fields.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryFile>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Shared by the picture label's fixed height and the pixmap drawn for it in refresh; the two must
// agree or the rounded corners would be cut off or float inside the label.
constexpr int kPictureHeight = 220;

// A plain-text field on the high surface container, no border line.
QPlainTextEdit *filledField(int lines, QWidget *parent)
{
    // The parent owns the field; the caller only keeps the pointer.
    auto *field = new PlainTextField(parent);
    const ColorScheme &s = ActiveTheme::scheme();
    field->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none;"
                                        " border-radius: 12px; padding: 10px 12px; }")
                             .arg(s.surfaceContainerHighest.name(), s.onSurface.name()));
    const int line = field->fontMetrics().lineSpacing();
    // Room for the given number of text rows plus 28 px, 20 of which are the stylesheet's top and
    // bottom padding. With a line spacing of 20 px, 8 lines give 188 px and 3 lines give 88 px.
    field->setFixedHeight(line * lines + 28);
    // Tab moves on to the next control instead of putting a tab character into the text.
    field->setTabChangesFocus(true);
    return field;
}

// Draws the picture so that it fills the whole size, centred and cropped, with rounded corners.
// Size is in logical pixels and ratio is the screen's device pixel ratio.
QPixmap coverPixmap(const QByteArray &bytes, QSize size, qreal ratio)
{
    const QImage image = QImage::fromData(bytes);
    // The pixmap holds device pixels: 640 x 220 at ratio 1.5 becomes 960 x 330. With the ratio set
    // before the painter opens, all drawing below stays in logical units.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, and the corners outside the clip are never painted, so
    // they have to start out transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(), QSizeF(size)), 12, 12);
    painter.setClipPath(clip);
    // Bytes that do not decode give a plain rounded box of the same size, so the layout stays as
    // it is.
    if (image.isNull()) {
        painter.fillRect(QRect(QPoint(), size), ActiveTheme::scheme().surfaceContainerHighest);
        return pixmap;
    }
    // Expanding keeps the proportions and lets one side overshoot. A 1000 x 1000 picture in 640 x
    // 220 scales to 640 x 640 and is drawn at y = (220 - 640) / 2 = -210, so the clip cuts 210 px
    // off the top and the bottom.
    const QSizeF scaled = QSizeF(image.size()).scaled(QSizeF(size), Qt::KeepAspectRatioByExpanding);
    painter.drawImage(QRectF((size.width() - scaled.width()) / 2,
                             (size.height() - scaled.height()) / 2, scaled.width(),
                             scaled.height()),
                      image);
    return pixmap;
}

// Temporary files of one recognition, removed when it is over.
struct RemoveOnExit
{
    // The file this object deletes when it goes out of scope; an empty path deletes nothing.
    QString path;
    ~RemoveOnExit()
    {
        if (!path.isEmpty())
            QFile::remove(path);
    }
};

} // namespace

// The initialisers depend on the order in which the header declares the members: m_args must come
// before m_imageBytes, which reads it because args has already been moved from, and
// m_sourceButtons must come before the two buttons that take it as parent.
NoteCaptureSheet::NoteCaptureSheet(AppContainer &container, NoteCaptureSheetArgs args,
                                   QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_args(std::move(args))
    , m_imageBytes(m_args.initialImageBytes.value_or(QByteArray()))
    , m_save(new QPushButton(this))
    , m_sourceButtons(new QWidget(this))
    , m_camera(new QPushButton(m_sourceButtons))
    , m_gallery(new QPushButton(m_sourceButtons))
    , m_picture(new QLabel(this))
    , m_modes(new QWidget(this))
    , m_modeGroup(new QButtonGroup(this))
    , m_running(new QWidget(this))
    , m_failed(new QLabel(this))
    , m_body(filledField(8, this))
    , m_engine(new QLabel(this))
    , m_comment(filledField(3, this))
    , m_tagRow(new QHBoxLayout)
{
    setObjectName(QStringLiteral("noteCaptureSheet"));
    const AppLocalizations &l10n = m_container.l10n();
    const ColorScheme &s = ActiveTheme::scheme();
    setMaximumWidth(700);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 0, 20, 20);
    layout->setSpacing(12);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(l10n.pick(u"Note", u"笔记"), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(20);
    titleFont.setBold(true);
    title->setFont(titleFont);
    header->addWidget(title, 1);
    m_save->setObjectName(QStringLiteral("captureSave"));
    m_save->setText(l10n.pick(u"Save", u"保存"));
    m_save->setProperty("variant", QStringLiteral("text"));
    QFont saveFont = m_save->font();
    saveFont.setPixelSize(16);
    saveFont.setBold(true);
    m_save->setFont(saveFont);
    header->addWidget(m_save);
    layout->addLayout(header);

    auto *sources = new QHBoxLayout(m_sourceButtons);
    sources->setContentsMargins(0, 0, 0, 0);
    sources->setSpacing(8);
    m_camera->setObjectName(QStringLiteral("captureCamera"));
    m_camera->setText(QStringLiteral("拍照"));
    m_camera->setProperty("variant", QStringLiteral("tonal"));
    m_camera->setIcon(
        MaterialIcons::icon(QStringLiteral("photo_camera"), s.onSecondaryContainer, 18));
    m_gallery->setObjectName(QStringLiteral("captureGallery"));
    m_gallery->setText(QStringLiteral("相册"));
    m_gallery->setProperty("variant", QStringLiteral("outlined"));
    m_gallery->setIcon(MaterialIcons::icon(QStringLiteral("photo_library"), s.primary, 18));
    sources->addWidget(m_camera);
    sources->addWidget(m_gallery);
    sources->addStretch(1);
    layout->addWidget(m_sourceButtons);

    m_picture->setObjectName(QStringLiteral("capturePicture"));
    m_picture->setFixedHeight(kPictureHeight);
    m_picture->setMinimumWidth(100);
    // The Ignored policy keeps the pixmap's width out of the layout. Otherwise a pixmap drawn 640
    // px wide would ask for that much room and could stop the sheet from getting narrower.
    m_picture->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    layout->addWidget(m_picture);

    auto *modes = new QHBoxLayout(m_modes);
    modes->setContentsMargins(0, 0, 0, 0);
    modes->setSpacing(0);
    // The position in this list becomes the button id, and both the click handler and refresh take
    // that id for the integer value of NoteImageSaveMode, so the list must follow the order of the
    // enum.
    const QList<QPair<NoteImageSaveMode, QString>> segments = {
        {NoteImageSaveMode::rich, QStringLiteral("图文")},
        {NoteImageSaveMode::textOnly, QStringLiteral("仅文字")},
        {NoteImageSaveMode::imageOnly, QStringLiteral("仅图片")},
    };
    for (int i = 0; i < segments.size(); ++i) {
        auto *segment = new QPushButton(segments.at(i).second, m_modes);
        segment->setObjectName(QStringLiteral("captureMode%1").arg(i));
        segment->setCheckable(true);
        segment->setCursor(Qt::PointingHandCursor);
        m_modeGroup->addButton(segment, i);
        modes->addWidget(segment, 1);
    }
    m_modeGroup->setExclusive(true);
    // idClicked comes from a user's click and not from setChecked, so refresh can set the checked
    // button without calling back into setSaveMode.
    connect(m_modeGroup, &QButtonGroup::idClicked, this,
            [this](int id) { setSaveMode(NoteImageSaveMode(id)); });
    layout->addWidget(m_modes);

    auto *running = new QHBoxLayout(m_running);
    running->setContentsMargins(0, 0, 0, 0);
    running->setSpacing(8);
    auto *spinner = new BusyIndicator(m_running);
    spinner->setFixedSize(16, 16);
    running->addWidget(spinner);
    auto *runningText = new QLabel(QStringLiteral("正在识别图片文字"), m_running);
    runningText->setProperty("role", QStringLiteral("secondary"));
    QFont smallFont = runningText->font();
    smallFont.setPixelSize(12);
    runningText->setFont(smallFont);
    running->addWidget(runningText, 1);
    layout->addWidget(m_running);

    m_failed->setObjectName(QStringLiteral("captureFailed"));
    m_failed->setText(QStringLiteral("未能识别文字，仍可保存图片笔记。"));
    m_failed->setFont(smallFont);
    m_failed->setStyleSheet(QStringLiteral("color: %1;").arg(s.error.name()));
    layout->addWidget(m_failed);

    m_body->setObjectName(QStringLiteral("captureBody"));
    // Tests whether initialText was given, not whether it has content: an empty string still
    // selects the plain note wording.
    m_body->setPlaceholderText(m_args.initialText ? l10n.pick(u"Note", u"笔记")
                                                  : QStringLiteral("输入正文或修改 OCR 结果"));
    m_body->setPlainText(m_args.initialText.value_or(QString()));
    layout->addWidget(m_body);

    m_engine->setObjectName(QStringLiteral("captureEngine"));
    m_engine->setProperty("role", QStringLiteral("secondary"));
    m_engine->setFont(smallFont);
    layout->addWidget(m_engine);

    m_comment->setObjectName(QStringLiteral("captureComment"));
    m_comment->setPlaceholderText(l10n.pick(u"Write something...", u"写点什么..."));
    m_comment->setPlainText(m_args.initialComment.value_or(QString()));
    layout->addWidget(m_comment);

    // The tags sit on a single row of fixed height that scrolls sideways, so many tags do not make
    // the sheet taller.
    auto *tagScroll = new QScrollArea(this);
    tagScroll->setFrameShape(QFrame::NoFrame);
    tagScroll->setWidgetResizable(true);
    tagScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tagScroll->setFixedHeight(40);
    auto *tagLine = new QWidget;
    // m_tagRow was created without a parent; installing it here gives it an owner, and widgets
    // that refreshTags adds later become children of tagLine.
    tagLine->setLayout(m_tagRow);
    m_tagRow->setContentsMargins(0, 0, 0, 0);
    m_tagRow->setSpacing(8);
    tagScroll->setWidget(tagLine);
    // This has to follow setWidget, which switches the background fill of its widget on; cleared
    // earlier, it would come back and hide the sheet's colour behind the tags.
    tagLine->setAutoFillBackground(false);
    tagScroll->viewport()->setAutoFillBackground(false);
    layout->addWidget(tagScroll);
    layout->addStretch(1);

    // The returned task is dropped here and in the handlers below. A QCoro task starts at once and
    // keeps running without its handle, so nobody has to wait for it.
    connect(m_save, &QPushButton::clicked, this, [this] { saveNote(); });
    connect(m_camera, &QPushButton::clicked, this, [this] { pickImage(NoteImageSource::camera); });
    connect(m_gallery, &QPushButton::clicked, this,
            [this] { pickImage(NoteImageSource::gallery); });

    // Brings the widgets in line with the starting members before the first show; recognition
    // counts as unavailable until initialize has asked.
    refresh();
    refreshTags();
    // Start-up runs once the sheet has been shown.
    QTimer::singleShot(0, this, [this] { initialize(); });
}

NoteCaptureSheet::~NoteCaptureSheet() = default;

// Finishes when the bottom sheet closes. saveNote pops it with true; a sheet closed without a
// result gives an invalid QVariant, which is returned as false. The container is held by reference
// and must outlive the sheet.
QCoro::Task<bool> NoteCaptureSheet::show(QWidget *parent, AppContainer &container,
                                         NoteCaptureSheetArgs args)
{
    auto *sheet = new NoteCaptureSheet(container, std::move(args));
    BottomSheetOptions options;
    options.scrollControlled = true;
    const QVariant result = co_await BottomSheet::show(parent, sheet, options);
    co_return result.isValid() && result.toBool();
}

// An availability that has not been loaded yet counts as unavailable, so the mode buttons stay
// hidden until the answer is in.
bool NoteCaptureSheet::showOcrModes() const
{
    return hasImage() && m_availability && m_availability->available;
}

void NoteCaptureSheet::setSaveMode(NoteImageSaveMode mode)
{
    m_saveMode = mode;
    refresh();
}

void NoteCaptureSheet::setChosenTags(const TagList &tags)
{
    m_tags = tags;
    refreshTags();
}

// Runs the start-up in order: availability first, because both branches below depend on it, then
// at most one of picking a picture or recognising the given one.
QCoro::Task<void> NoteCaptureSheet::initialize()
{
    QPointer<NoteCaptureSheet> self(this);
    co_await loadOcrAvailability();
    if (!self)
        co_return;
    // Picking wins over a picture passed in the arguments, and a given imageSource starts it even
    // without autoPickImage. pickImage runs the recognition itself, so nothing more is needed
    // here.
    if (m_args.autoPickImage || m_args.imageSource) {
        co_await pickImage(m_args.imageSource.value_or(NoteImageSource::camera));
    } else if (hasImage() && m_availability && m_availability->available) {
        co_await runOcrOnBytes(m_imageBytes);
    }
    // Also emitted when the picker was cancelled or recognition failed; only a destroyed sheet
    // stays silent.
    if (self)
        emit initialized();
}

QCoro::Task<void> NoteCaptureSheet::loadOcrAvailability()
{
    QPointer<NoteCaptureSheet> self(this);
    NativeOcrAvailability availability;
    try {
        availability = co_await m_container.nativeOcrPlatform().getAvailability();
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Notes][OCR] Availability check failed: ")
                    + QString::fromUtf8(error.what()));
        // A failed check is treated as a device without recognition, so the note can still be
        // written and saved.
        availability = NativeOcrAvailability::unsupported();
    }
    if (!self)
        co_return;
    m_availability = availability;
    // Without a picture or without recognition the mode falls back to imageOnly. This is not
    // final: a sheet opened empty gets imageOnly here, and pickImage sets rich once a picture
    // arrives and recognition is available.
    if (!hasImage() || !availability.available)
        m_saveMode = NoteImageSaveMode::imageOnly;
    refresh();
}

// Gets one picture from the camera, the app's picker or, with no picker at all, a file dialog,
// then replaces the current picture and recognises its text. A cancelled choice or a refused file
// leaves the sheet as it was.
QCoro::Task<void> NoteCaptureSheet::pickImage(NoteImageSource source)
{
    QPointer<NoteCaptureSheet> self(this);
    ImagePicker *picker = m_container.imagePicker();
    std::optional<QString> path;
    if (picker && source == NoteImageSource::camera && picker->hasCamera()) {
        path = co_await picker->takePhoto(this);
    } else if (picker) {
        // Without a camera the picture comes from a file, as from the gallery.
        const QStringList files = co_await picker->pickImages(this);
        // Several files may come back, but a note takes one picture, so the first is used.
        if (!files.isEmpty())
            path = files.first();
    } else {
        auto *dialog = new QFileDialog(this);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter(QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.bmp *.gif)"));
        const QStringList files = co_await awaitSelectedFiles(dialog);
        if (!files.isEmpty())
            path = files.first();
    }
    // The sheet may have gone while the picker was open, so self is tested before any member is
    // used. An unset or empty path means that nothing was chosen.
    if (!self || !path || path->isEmpty())
        co_return;
    // Refused in words, as the imports refuse it: no file at all (a named
    // pipe, which an open would wait on), or a picture that cannot be shown
    // (damaged, or too large to decode), which would be a blank box.
    const AppLocalizations &l10n = m_container.l10n();
    try {
        ImagePageProbe::checkFile(*path);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Notes][Capture] Picked image refused: ") + *path);
        Snackbar::show(this,
                       l10n.pick(u"Could not add the picture: ", u"无法添加图片: ")
                           + importFailureText(error, l10n));
        co_return;
    }
    // The check above does not guarantee that the file can be read, for example when permission is
    // lacking, so the open has its own message.
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        Logger::log(QStringLiteral("[Notes][Capture] Cannot read picked image: ") + *path);
        Snackbar::show(this,
                       l10n.pick(u"Could not add the picture: ", u"无法添加图片: ")
                           + file.errorString());
        co_return;
    }
    // Recognition results belong to the previous picture and are dropped together with it. The
    // body text stays, since the user may have edited it.
    m_imageBytes = file.readAll();
    m_recognisedText.reset();
    m_recognitionEngine.reset();
    m_failedMark = false;
    // Availability may still be unknown here, which counts as no recognition and gives imageOnly.
    m_saveMode = m_availability && m_availability->available ? NoteImageSaveMode::rich
                                                             : NoteImageSaveMode::imageOnly;
    refresh();
    if (m_availability && m_availability->available)
        co_await runOcrOnPath(*path);
}

// Writes the bytes to a temporary file, because recognition takes a path, and hands that to
// runOcrOnPath. The bytes are taken by value, so the coroutine has its own copy whatever happens
// to m_imageBytes.
QCoro::Task<void> NoteCaptureSheet::runOcrOnBytes(QByteArray bytes)
{
    const QString path = QDir(QDir::tempPath())
                             .filePath(QStringLiteral("note_capture_%1.jpg")
                                           .arg(QDateTime::currentMSecsSinceEpoch() * 1000));
    {
        // The inner scope closes the file before recognition opens it by name.
        QFile file(path);
        // A short write counts as a failure too, since recognition would otherwise read a
        // truncated picture.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            Logger::log(QStringLiteral("[Notes][OCR] Failed to recognize note image: ")
                        + file.errorString());
            m_failedMark = true;
            refresh();
            co_return;
        }
        file.flush();
    }
    // The temporary copy exists only for the recognition.
    RemoveOnExit cleanup {path};
    // Waiting here keeps cleanup alive in the coroutine until recognition has finished with the
    // file. No member is used afterwards, so this needs no check of self.
    co_await runOcrOnPath(path);
}

// Recognises the text of one picture file and puts the outcome into the members. Without
// recognition or without a path it returns before changing anything, and recognitionFinished is
// then not emitted.
QCoro::Task<void> NoteCaptureSheet::runOcrOnPath(QString path)
{
    if (!m_availability || !m_availability->available || path.isEmpty())
        co_return;
    QPointer<NoteCaptureSheet> self(this);
    // Shown before the wait, so that the busy row appears and an earlier failure message
    // disappears while recognition runs.
    m_recognising = true;
    m_failedMark = false;
    refresh();
    QString error;
    NativeOcrPageResult result;
    try {
        // Recognition runs on the service's own worker thread.
        const QStringList hints {QStringLiteral("zh"), QStringLiteral("en")};
        QCoro::Task<NativeOcrPageResult> recognising
            = m_container.nativeOcrPlatform().recognizeImage(path, hints);
        result = co_await recognising;
    } catch (const std::exception &failure) {
        // Kept as text and handled after the check of self, because touching members here would be
        // wrong if the sheet had gone during the wait.
        error = QString::fromUtf8(failure.what());
    }
    if (!self)
        co_return;
    if (!error.isEmpty()) {
        Logger::log(QStringLiteral("[Notes][OCR] Failed to recognize note image: ") + error);
        m_failedMark = true;
    } else {
        const QString text = TextUtils::trimmed(result.text);
        // Text made of white space alone is stored as no text at all, which hides the engine label
        // and counts as a failure below.
        m_recognisedText = text.isEmpty() ? std::nullopt : std::optional<QString>(text);
        m_recognitionEngine = m_availability->engine;
        // The body is read after the wait, so words typed in the meantime are kept; only a blank
        // field receives the recognised text.
        if (TextUtils::isBlank(m_body->toPlainText()) && m_recognisedText)
            m_body->setPlainText(*m_recognisedText);
        if (!m_recognisedText)
            m_failedMark = true;
    }
    // Reached after success and failure alike, so the busy row cannot stay on and listeners hear
    // of both outcomes.
    m_recognising = false;
    refresh();
    emit recognitionFinished();
}

QCoro::Task<void> NoteCaptureSheet::openTagSelection()
{
    QPointer<NoteCaptureSheet> self(this);
    const std::optional<TagList> chosen = co_await TagSelectionSheet::show(
        this, m_container, m_tags, m_container.l10n().pick(u"Add Tags", u"添加标签"));
    // No value means that the choice was cancelled and keeps the present tags; an empty list is a
    // choice and clears them.
    if (self && chosen)
        setChosenTags(*chosen);
}

// Collects the fields as they stand now. Tags are not part of the draft; saveNote attaches them in
// a second step once the note is stored.
NoteCaptureDraft NoteCaptureSheet::draft() const
{
    NoteCaptureDraft draft;
    draft.book = m_args.book;
    draft.bodyText = m_body->toPlainText();
    draft.commentText = m_comment->toPlainText();
    draft.imageBytes = m_imageBytes;
    draft.saveMode = m_saveMode;
    draft.imageSource = m_args.imageSource;
    draft.recognisedText = m_recognisedText;
    draft.recognitionEngine = m_recognitionEngine;
    draft.progress = m_args.progress;
    draft.cfi = m_args.cfi;
    return draft;
}

QCoro::Task<void> NoteCaptureSheet::saveNote()
{
    // Disabling the button is not enough, since saveNote can also be called from outside; this
    // stops a second save while one is waiting.
    if (m_saving)
        co_return;
    QPointer<NoteCaptureSheet> self(this);
    m_saving = true;
    refresh();
    const AppLocalizations &l10n = m_container.l10n();
    DataRepository &repository = m_container.repository();
    // Each step below puts its failure into this string, and a single place further down reports
    // it. An empty string means that all went well so far.
    QString error;
    Note note;
    try {
        // Building can throw as well, and it then ends in the same report as a failed store.
        note = NoteCaptureBuilder::buildNote(draft(), l10n);
        // A save that failed after storing keeps that note: update it, never
        // store a second copy.
        if (m_storedId)
            note.id = *m_storedId;
    } catch (const std::exception &failure) {
        error = QString::fromUtf8(failure.what());
    }
    if (error.isEmpty()) {
        try {
            co_await repository.saveNote(note);
        } catch (const std::exception &failure) {
            error = QString::fromUtf8(failure.what());
        }
    }
    if (error.isEmpty()) {
        // Remembered before the tags are attached, because that step can still fail. If the note
        // is stored as 42 and its tags fail, the next press of Save builds the note with id 42.
        if (self)
            m_storedId = note.id;
        Logger::log(
            QStringLiteral("[Notes][Capture] Saved note from %1: %2, blocks=%3")
                .arg(note.sourceType, note.bookTitle, QString::number(note.blocks().size())));
        // m_tags is a member, so self is tested again after the wait for the store.
        if (self && !m_tags.isEmpty()) {
            try {
                co_await repository.updateNoteTags(note, m_tags);
            } catch (const std::exception &failure) {
                error = QString::fromUtf8(failure.what());
            }
        }
    }
    if (!error.isEmpty()) {
        Logger::log(QStringLiteral("[Notes][Capture][Error] Save failed: ") + error);
        if (self) {
            // Cleared and refreshed before the signal, so Save works again when a listener reacts.
            // The sheet stays open with its content for another try.
            m_saving = false;
            refresh();
            emit saveFailed(error);
        }
        co_return;
    }
    // Both notifications go out before the event is recorded, so a failing event log cannot hold
    // them back.
    m_container.notifyNotesChanged();
    m_container.notifyAssistantHomeRefresh();
    std::optional<qint64> bookId;
    // Ids below 1 stand for no id and are passed on as no value: a bookId of 0 leaves the event
    // without a book.
    if (note.bookId >= 1)
        bookId = note.bookId;
    std::optional<qint64> noteId;
    if (note.id >= 1)
        noteId = note.id;
    try {
        const QJsonObject metadata
            = NoteCaptureBuilder::createdEventMetadata(note, m_recognitionEngine);
        QCoro::Task<void> logging = m_container.assistantEventLogger().log(
            QStringLiteral("note.created"), metadata, bookId, noteId);
        co_await logging;
    } catch (const std::exception &failure) {
        // The note is already stored, so a lost event is only logged and the save still counts as
        // a success.
        Logger::log(QStringLiteral("[Notes][Capture] Event not recorded: ")
                    + QString::fromUtf8(failure.what()));
    }
    if (!self)
        co_return;
    m_saving = false;
    // Listeners hear of the note while the sheet still exists; closing comes last.
    emit saved(note.id);
    Snackbar::show(this, l10n.pick(u"Note saved", u"笔记已采集"));
    // The true given here is what show returns to its caller. When the widget is not inside a
    // bottom sheet there is nothing to close, and the saved signal alone tells of the result.
    if (BottomSheet *sheet = BottomSheet::of(this))
        sheet->pop(true);
}

// Sets what is visible and enabled from the members alone, so it can be called at any time and as
// often as needed. It leaves the text fields untouched.
void NoteCaptureSheet::refresh()
{
    const ColorScheme &s = ActiveTheme::scheme();
    m_save->setEnabled(!m_saving);
    // The picker buttons go away once there is a picture, and never show when initialText was
    // given, even as an empty string.
    m_sourceButtons->setVisible(!hasImage() && !m_args.initialText);
    m_picture->setVisible(hasImage());
    if (hasImage()) {
        // Before its first layout a child widget is 100 px wide, which says nothing about its
        // final size, so 640 is used then. A real width counts from 101 px, with 200 as the least:
        // 150 gives 200, 500 gives 500.
        const int width = qMax(200, m_picture->width() > 100 ? m_picture->width() : 640);
        m_picture->setPixmap(
            coverPixmap(m_imageBytes, QSize(width, kPictureHeight), devicePixelRatioF()));
    }
    m_modes->setVisible(showOcrModes());
    for (QAbstractButton *button : m_modeGroup->buttons()) {
        const bool selected = m_modeGroup->id(button) == int(m_saveMode);
        // An exclusive group ignores unchecking its checked button. Going from the first segment
        // to the third, the first call has no effect, and checking the third then unchecks the
        // first.
        button->setChecked(selected);
        button->setStyleSheet(
            QStringLiteral("QPushButton { min-height: 36px; border-radius: 0; padding: 0 12px;"
                           " border: 1px solid %1; background: %2; color: %3; font-weight: %4; }")
                .arg(s.outline.name(),
                     selected ? s.secondaryContainer.name() : QStringLiteral("transparent"),
                     selected ? s.onSecondaryContainer.name() : s.onSurface.name(),
                     selected ? QStringLiteral("600") : QStringLiteral("400")));
    }
    m_running->setVisible(m_recognising);
    // The failure text is held back while a new recognition runs.
    m_failed->setVisible(m_failedMark && !m_recognising);
    if (m_recognisedText) {
        QString label = QStringLiteral("设备识别");
        if (m_recognitionEngine)
            label += QStringLiteral(" · ") + *m_recognitionEngine;
        // The text is set only when there is a result; without one the label keeps its old text
        // but is hidden below.
        m_engine->setText(label);
    }
    m_engine->setVisible(m_recognisedText.has_value());
}

// Rebuilds the whole row, first the button that opens the tag choice, then one chip for each tag.
void NoteCaptureSheet::refreshTags()
{
    // takeAt hands over the layout item but not its widget, so both are released here; the stretch
    // at the end has no widget. deleteLater is used because the add button being removed may be
    // the one whose click led here.
    while (QLayoutItem *item = m_tagRow->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const AppLocalizations &l10n = m_container.l10n();
    const ColorScheme &s = ActiveTheme::scheme();
    auto *add = new QPushButton(l10n.pick(u"Tags", u"标签"));
    add->setObjectName(QStringLiteral("captureTags"));
    add->setProperty("variant", QStringLiteral("outlined"));
    add->setIcon(MaterialIcons::icon(QStringLiteral("add"), s.primary, 16));
    add->setCursor(Qt::PointingHandCursor);
    add->setStyleSheet(
        QStringLiteral("QPushButton { min-height: 32px; border-radius: 8px; padding: 0 12px; }"));
    connect(add, &QPushButton::clicked, this, [this] { openTagSelection(); });
    m_tagRow->addWidget(add);
    for (const Tag &tag : m_tags) {
        auto *chip = new QLabel(TagNames::tagDisplayName(tag, l10n));
        chip->setObjectName(QStringLiteral("captureTagChip"));
        // Tag names are the user's own text, so characters such as < are shown as typed instead of
        // being read as markup.
        chip->setTextFormat(Qt::PlainText);
        // The colour code is read as ARGB and its own alpha is then replaced: 0xFF336699 keeps
        // 336699 and becomes 30 percent opaque, so the text stays readable on it.
        QColor fill = QColor::fromRgba(QRgb(quint32(tag.colorCode)));
        fill.setAlphaF(0.3f);
        chip->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px;"
                                           " padding: 4px 10px; font-size: 12px; }")
                                .arg(fill.name(QColor::HexArgb), s.onSurface.name()));
        m_tagRow->addWidget(chip);
    }
    // Takes up the spare width, so the button and chips keep their size at the left.
    m_tagRow->addStretch(1);
}
