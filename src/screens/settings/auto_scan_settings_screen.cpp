/*
 * Shows a settings page that lists folders to scan, lets the user add and remove them, and runs a
 * scan while showing its progress and result. The visible state lives in a few members (folders,
 * loading, scanning, progress, last result); handlers change those and then redraw the affected
 * widgets from them. Database calls and dialogs are awaited in coroutines that can resume after
 * the page is gone, so the page's coroutines check a QPointer before they touch members again. The
 * scan's state sits in AutoImportScanService, so a page opened during a scan can attach to it, and
 * a closing page merely disconnects.
 */
#include "screens/settings/auto_scan_settings_screen.h"

#include "app/app_container.h"
#include "repositories/assistant_event_logger.h"
#include "screens/settings/scan_progress_bar.h"
#include "storage/data_repository.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/app_error.h"
#include "utils/completion.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "widgets/app_bar.h"
#include "widgets/confirm_dialog.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace {

constexpr int kAutoScanMaxWidth = 760;

// The folder's name as the list shows it: its last path segment.
QString folderDisplayName(const QString &path)
{
    // "/home/me/Books/" loses its trailing slash and gives "Books". Without any slash
    // lastIndexOf() returns -1, so mid(0) keeps the whole text.
    QString trimmed = path;
    // The size check keeps the root: "/" stays "/" and is not cut down to an empty string.
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const QString name = trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
    // Only the root (or an empty path) has no last segment; the root is then shown as "/".
    return name.isEmpty() ? trimmed : name;
}

// The parent must not be null, as its pixel ratio is read. The pixmap is drawn once for that ratio
// and colour, so a theme change needs a new label.
QLabel *iconLabel(const QString &icon, const QColor &color, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(MaterialIcons::pixmap(icon, color, size, parent->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

void clearLayout(QVBoxLayout *layout)
{
    // takeAt() unlinks the first item and hands it to the caller, so the loop ends once the layout
    // is empty.
    while (QLayoutItem *item = layout->takeAt(0)) {
        // A layout item does not own its widget, so both are deleted. The widget goes at once, not
        // through deleteLater(): old rows are gone before new ones are added, and no pointer to
        // them may be kept.
        if (QWidget *widget = item->widget())
            delete widget;
        else if (QLayout *child = item->layout())
            delete child;
        delete item;
    }
}

// Turns the dialog's signals into one awaited answer: the chosen path, or nullopt when the user
// cancels. The dialog is opened without a nested event loop, so the rest of the application keeps
// running meanwhile.
QCoro::Task<std::optional<QString>> pickDirectoryWithDialog(QWidget *parent)
{
    auto *dialog = new QFileDialog(parent ? parent->window() : nullptr);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto completion = std::make_shared<Completion>();
    // The completion is the connection's context and is captured as a raw pointer: the connection
    // ends with it, and the lambda does not keep it alive. The selection is read here because the
    // dialog deletes itself after closing.
    QObject::connect(dialog, &QFileDialog::finished, completion.get(),
                     [c = completion.get(), dialog](int result) {
                         const QStringList chosen = dialog->selectedFiles();
                         c->complete(result == QDialog::Accepted && !chosen.isEmpty()
                                         ? QVariant(chosen.first())
                                         : QVariant());
                     });
    // A dialog destroyed without finishing, for instance along with its parent window, must still
    // complete the wait, or the coroutine would never resume.
    QObject::connect(dialog, &QObject::destroyed, completion.get(),
                     [c = completion.get()] { c->complete(); });
    dialog->open();
    const QVariant answer = co_await completion->wait();
    // An invalid QVariant stands for "nothing chosen", which keeps it distinct from any string.
    if (!answer.isValid())
        co_return std::nullopt;
    co_return answer.toString();
}

} // namespace

// Builds the widgets once, top to bottom, without their texts; refresh() fills those in for the
// current language and theme.
AutoScanSettingsScreen::AutoScanSettingsScreen(AppContainer &container, QWidget *parent)
    : PushedPage(QString(), parent)
    , m_container(container)
    , m_pickDirectory(pickDirectoryWithDialog)
{
    setObjectName(QStringLiteral("AutoScanSettingsScreen"));
    m_loadingView = addLoadingView();

    const ScrollColumn body = addScrollColumn(kAutoScanMaxWidth, Qt::AlignTop | Qt::AlignHCenter);
    m_body = body.scroll;
    body.page->setObjectName(QStringLiteral("AutoScanPage"));
    QWidget *column = body.column;
    QVBoxLayout *columnLayout = body.layout;

    // 1. Description.
    m_description = new QLabel(column);
    m_description->setObjectName(QStringLiteral("AutoScanDescription"));
    m_description->setWordWrap(true);
    m_description->setProperty("role", QStringLiteral("secondary"));
    columnLayout->addWidget(m_description);
    columnLayout->addSpacing(4);

    // 2. Folder list.
    m_folderList = new QWidget(column);
    m_folderList->setObjectName(QStringLiteral("AutoScanFolderList"));
    m_folderLayout = new QVBoxLayout(m_folderList);
    m_folderLayout->setContentsMargins(0, 0, 0, 0);
    m_folderLayout->setSpacing(2);
    columnLayout->addWidget(m_folderList);

    // 3. Add a folder.
    m_addButton = new QPushButton(column);
    m_addButton->setObjectName(QStringLiteral("AutoScanAddFolder"));
    m_addButton->setProperty("variant", QStringLiteral("text"));
    m_addButton->setCursor(Qt::PointingHandCursor);
    m_addButton->setIconSize(QSize(24, 24));
    m_addButton->setStyleSheet(QStringLiteral("text-align: left; padding: 0 8px;"));
    m_addButton->setMinimumHeight(48);
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    connect(m_addButton, &QPushButton::clicked, this, [this] { addFolder(); });
    columnLayout->addWidget(m_addButton);

    // 4. Divider.
    m_divider = new QFrame(column);
    m_divider->setFrameShape(QFrame::HLine);
    m_divider->setObjectName(QStringLiteral("AutoScanDivider"));
    columnLayout->addWidget(m_divider);

    // 5. Scan button.
    m_scanButton = new QPushButton(column);
    m_scanButton->setObjectName(QStringLiteral("AutoScanScanNow"));
    m_scanButton->setCursor(Qt::PointingHandCursor);
    m_scanButton->setIconSize(QSize(18, 18));
    m_scanButton->setMinimumHeight(48);
    connect(m_scanButton, &QPushButton::clicked, this, [this] { scanNow(); });
    columnLayout->addWidget(m_scanButton);
    m_spinTimer = new QTimer(this);
    // A step of 24 degrees each 40 ms makes 15 ticks, or 600 ms, for a full turn. The timer is
    // started and stopped in refreshScanButton(), not here.
    m_spinTimer->setInterval(40);
    connect(m_spinTimer, &QTimer::timeout, this, [this] {
        m_spinAngle = (m_spinAngle + 24) % 360;
        refreshScanButton();
    });

    // 6. Progress card.
    m_progressCard = new QFrame(column);
    m_progressCard->setObjectName(QStringLiteral("AutoScanProgressCard"));
    m_progressCard->setProperty("card", true);
    auto *progressLayout = new QVBoxLayout(m_progressCard);
    progressLayout->setContentsMargins(16, 16, 16, 16);
    progressLayout->setSpacing(10);
    m_progressTitle = new QLabel(m_progressCard);
    m_progressTitle->setProperty("role", QStringLiteral("title"));
    progressLayout->addWidget(m_progressTitle);
    m_progressBar = new ScanProgressBar(m_progressCard);
    progressLayout->addWidget(m_progressBar);
    m_progressLine = new QLabel(m_progressCard);
    m_progressLine->setObjectName(QStringLiteral("AutoScanProgressLine"));
    m_progressLine->setWordWrap(true);
    progressLayout->addWidget(m_progressLine);
    m_progressFolder = new QLabel(m_progressCard);
    m_progressFile = new QLabel(m_progressCard);
    for (QLabel *label : {m_progressFolder, m_progressFile}) {
        label->setProperty("role", QStringLiteral("secondary"));
        label->setStyleSheet(QStringLiteral("font-size: 12px;"));
        label->setWordWrap(true);
        progressLayout->addWidget(label);
    }
    columnLayout->addWidget(m_progressCard);

    // 7. Result card.
    m_resultCard = new QFrame(column);
    m_resultCard->setObjectName(QStringLiteral("AutoScanResultCard"));
    m_resultCard->setProperty("card", true);
    m_resultLayout = new QVBoxLayout(m_resultCard);
    m_resultLayout->setContentsMargins(16, 16, 16, 16);
    m_resultLayout->setSpacing(10);
    columnLayout->addWidget(m_resultCard);
    // Takes up the spare height, so the widgets above stay together at the top.
    columnLayout->addStretch(1);

    connect(&m_container.locale(), &LocaleNotifier::changed, this,
            &AutoScanSettingsScreen::refresh);
    // Every widget must exist by now, since refresh() touches them all.
    refresh();

    // This runs to its first suspension and then returns, so the scan state is restored without
    // waiting for the folders. The two set separate members, and each refreshes the page itself.
    loadFolders();
    restoreScanState();
}

AutoScanSettingsScreen::~AutoScanSettingsScreen()
{
    // A running scan goes on; only this page stops listening.
    unfollow();
}

// The language is looked up on each call; a text already set on a widget changes only when
// refresh() sets it again.
QString AutoScanSettingsScreen::pick(QStringView english, QStringView chinese) const
{
    return m_container.l10n().pick(english, chinese);
}

// The time is converted to the local zone before it is split up: 5 March, 09:07 local time, gives
// "3月5日 09:07".
QString AutoScanSettingsScreen::formatDateTime(const Timestamp &time)
{
    const QDateTime local = time.toDateTime().toLocalTime();
    return QString::number(local.date().month()) + QStringLiteral("月")
        + QString::number(local.date().day()) + QStringLiteral("日 ")
        + local.toString(QStringLiteral("HH:mm"));
}

int AutoScanSettingsScreen::percentOf(double progress)
{
    // NaN is caught first because std::clamp() would pass it through and lround() has no defined
    // value for it. Otherwise 0.456 gives 46, and 1.3 is held at 100.
    const double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    return static_cast<int>(std::lround(clamped * 100.0));
}

// ------------------------------------------------------------------ actions

QCoro::Task<void> AutoScanSettingsScreen::loadFolders()
{
    // Becomes null when the page is destroyed, which can happen during any co_await below.
    QPointer<AutoScanSettingsScreen> self(this);
    std::optional<QString> failure;
    try {
        QList<ScanWatchFolder> folders = co_await m_container.repository().getAllScanFolders();
        if (!self)
            co_return;
        // Assigned only after a successful read, so a failed reload keeps the list that was shown
        // before.
        m_folders = std::move(folders);
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (failure)
        Logger::log(QStringLiteral("[AutoScanSettings][Error] 加载目录失败：") + *failure);
    if (!self)
        co_return;
    // Cleared after a failure too, or the page would stay on its loading view. foldersLoaded is
    // likewise emitted for both outcomes.
    m_loading = false;
    refresh();
    emit foldersLoaded();
}

void AutoScanSettingsScreen::restoreScanState()
{
    // Without a running scan nothing is restored; the result of an earlier scan is not brought
    // back.
    if (!AutoImportScanService::isScanning())
        return;
    m_scanning = true;
    // Takes the current state directly, so the card has something to show before the next progress
    // event arrives.
    m_progress = AutoImportScanService::currentProgress();
    m_lastResult.reset();
    follow();
    refresh();
}

void AutoScanSettingsScreen::follow()
{
    // Old connections go first, so a second call cannot make each event arrive twice.
    unfollow();
    ScanEvents *events = AutoImportScanService::events();
    m_progressConnection = connect(events, &ScanEvents::progressed, this,
                                   &AutoScanSettingsScreen::onProgress);
    m_finishedConnection = connect(events, &ScanEvents::finished, this,
                                   &AutoScanSettingsScreen::onFinished);
}

// May be called when nothing is followed: disconnecting an empty handle does nothing. The handles
// are reset so that they never refer to a dropped connection.
void AutoScanSettingsScreen::unfollow()
{
    disconnect(m_progressConnection);
    disconnect(m_finishedConnection);
    m_progressConnection = {};
    m_finishedConnection = {};
}

void AutoScanSettingsScreen::onProgress(const ScanProgress &progress)
{
    m_progress = progress;
    // Only this card reads m_progress, so the folder rows and the result are left in place during
    // a scan.
    refreshProgressCard();
}

void AutoScanSettingsScreen::onFinished()
{
    // The event carries no result, so it is fetched from the service; if there is none, the result
    // card stays hidden.
    endScan(AutoImportScanService::lastResult());
}

// Reached from the finish event or from scanNow() after its await; scanNow() checks m_scanning so
// that one scan is not ended twice.
void AutoScanSettingsScreen::endScan(std::optional<ScanResult> result)
{
    unfollow();
    m_scanning = false;
    m_progress.reset();
    m_lastResult = std::move(result);
    // Shows the result at once, still with the old scan times; loadFolders() refreshes again when
    // the new ones are read. scanEnded does not wait for that.
    refresh();
    // The folders' last-scan times changed.
    loadFolders();
    emit scanEnded();
}

QCoro::Task<void> AutoScanSettingsScreen::scanNow()
{
    // The button is disabled during a scan, but this check also covers calls that do not come from
    // the button.
    if (m_scanning)
        co_return;
    m_scanning = true;
    m_lastResult.reset();
    // A placeholder at 0 with no folder or file, so the progress card appears before the first
    // event.
    m_progress = ScanProgress{0.0, std::nullopt, std::nullopt,
                              pick(u"Preparing to scan…", u"正在准备扫描…")};
    // Must come before scanAll(): a QCoro task starts running when it is called, and events sent
    // before its first suspension would be missed.
    follow();
    refresh();

    QPointer<AutoScanSettingsScreen> self(this);
    AppContainer *container = &m_container;
    std::optional<QString> failure;
    try {
        // Named before the co_await: GCC 12 destroys a closure that is made
        // inside the awaited expression twice, which here frees the page's
        // QPointer block while the page still uses it.
        std::function<void()> onBookImported = [self, container] {
            if (self)
                container->notifyBooksChanged();
        };
        QCoro::Task<ScanResult> scanning = AutoImportScanService::scanAll(
            m_container.repository(), m_container.assistantEventLogger(), m_container.l10n(),
            std::move(onBookImported));
        // If the finish event arrived first, m_scanning is already false here and the check below
        // skips endScan().
        const ScanResult result = co_await std::move(scanning);
        // Uses only the local result, so the outcome is logged even when the page has been closed.
        Logger::log(QStringLiteral("[AutoScanSettings] 手动扫描完成: newImported=")
                    + QString::number(result.newImported) + QStringLiteral(", skippedDuplicate=")
                    + QString::number(result.skippedDuplicate) + QStringLiteral(", failedCount=")
                    + QString::number(result.failedFiles.size()));
        // A scan without any enabled folder ends without a finish event: the
        // page leaves its scanning state here as well. Another page's scan
        // still running (our call returned at once) is followed to its end.
        if (self && self->m_scanning && !AutoImportScanService::isScanning())
            self->endScan(AutoImportScanService::lastResult().value_or(result));
    } catch (const std::exception &error) {
        // The text is copied out because the exception object is gone once the handler ends.
        failure = errorText(error);
    }
    if (!failure)
        co_return;
    Logger::log(QStringLiteral("[AutoScanSettings][Error] 扫描出错：") + *failure);
    if (!self)
        co_return;
    // Leaves the scanning state like endScan(), but sets no result and does not reload the
    // folders. scanEnded is still emitted, so listeners hear of the end on this path too.
    unfollow();
    m_scanning = false;
    m_progress.reset();
    refresh();
    showSnackbar(QStringLiteral("扫描出错：") + *failure);
    emit scanEnded();
}

QCoro::Task<void> AutoScanSettingsScreen::addFolder()
{
    QPointer<AutoScanSettingsScreen> self(this);
    // The chooser is called through a member, so another one can take the dialog's place. An empty
    // answer means the user cancelled.
    const std::optional<QString> picked = co_await m_pickDirectory(this);
    if (!self || !picked)
        co_return;
    const QString path = *picked;
    Logger::log(QStringLiteral("[AutoScanSettings] 用户选择扫描目录: path=") + path);

    // isDir() is false for a path that does not exist as well as for a file, so neither gets into
    // the list.
    if (!QFileInfo(path).isDir()) {
        Logger::log(QStringLiteral("[AutoScanSettings][Warning] 所选目录不可访问: path=") + path);
        showSnackbar(pick(u"Selected directory is not accessible", u"所选目录不可访问"));
        co_return;
    }
    // Paths are compared as exact text. as_const() keeps the loop from detaching the shared list.
    for (const ScanWatchFolder &folder : std::as_const(m_folders)) {
        if (folder.platformUri == path) {
            showSnackbar(pick(u"This directory is already in the list", u"该目录已在列表中"));
            co_return;
        }
    }

    ScanWatchFolder folder;
    folder.displayName = folderDisplayName(path);
    folder.platformUri = path;
    folder.isEnabled = true;
    try {
        // A failed save is logged and leaves the shown list as it was.
        co_await m_container.repository().saveScanFolder(folder);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[AutoScanSettings][Error] 保存目录失败：") + errorText(error));
        co_return;
    }
    Logger::log(QStringLiteral("[AutoScanSettings] 已保存扫描目录: name=") + folder.displayName
                + QStringLiteral(", path=") + path);
    // The list is read back instead of appended to: this function does not fill in the folder's
    // id, which deleteFolder() needs.
    if (self)
        co_await loadFolders();
}

// The folder is taken by value because the coroutine is suspended while the dialog is open;
// m_folders may be replaced in that time, and a reference into it would dangle.
QCoro::Task<void> AutoScanSettingsScreen::deleteFolder(ScanWatchFolder folder)
{
    QPointer<AutoScanSettingsScreen> self(this);
    ConfirmDialogOptions options;
    options.title = pick(u"Remove Scan Directory", u"移除扫描目录");
    // Folders are scanned only by "Scan Now"; the path tells two folders of
    // the same name apart.
    options.message = m_container.l10n().isChinese()
        ? QStringLiteral("「") + folder.displayName + QStringLiteral("」（") + folder.platformUri
            + QStringLiteral("）将不再被扫描，已导入书籍不受影响。")
        : QStringLiteral("\"") + folder.displayName + QStringLiteral("\" (") + folder.platformUri
            + QStringLiteral(") will no longer be scanned. Imported books are not affected.");
    options.confirmLabel = pick(u"Remove", u"移除");
    options.cancelLabel = pick(u"Cancel", u"取消");
    options.destructive = true;
    const bool confirmed = co_await confirmDialog(this, options);
    // The page is checked first, as it may have been closed while the question was open.
    if (!self || !confirmed)
        co_return;
    try {
        // Removes by id. The row disappears only with the reload below, so after an error it stays
        // visible.
        co_await m_container.repository().deleteScanFolder(folder.id);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[AutoScanSettings][Error] 移除目录失败：") + errorText(error));
        co_return;
    }
    if (self)
        co_await loadFolders();
}

void AutoScanSettingsScreen::showSnackbar(const QString &text)
{
    Snackbar::show(this, text);
}

// ------------------------------------------------------------------- view

void AutoScanSettingsScreen::changeEvent(QEvent *event)
{
    // Icon pixmaps and inline style sheets have their colours fixed when they are made and do not
    // follow the palette, so they must be made again.
    if (event->type() == QEvent::PaletteChange)
        refresh();
    QWidget::changeEvent(event);
}

// Brings the whole page in line with its members. It deletes and recreates the folder rows and the
// result rows, so frequent updates such as timer ticks and progress events call the narrower
// functions instead.
void AutoScanSettingsScreen::refresh()
{
    appBar()->setTitle(pick(u"Auto Scan Import", u"自动扫描导入"));
    // Exactly one of the loading view and the body is asked to show.
    m_loadingView->setVisible(m_loading);
    m_body->setVisible(!m_loading);
    m_description->setText(pick(
        u"Each time you tap \"Scan Now\", Brindova scans the authorized directories for TXT, "
        u"EPUB, and PDF files and imports them to the shelf. Duplicate files will not be "
        u"re-imported, and already-imported books remain readable even if the original file is "
        u"deleted.",
        u"授权指定目录后，每次点击「立即扫描一次」，Brindova会扫描其中的 TXT、EPUB、PDF "
        u"文件并导入书架。同一文件不会重复导入，原文件删除后已导入书籍仍可阅读。"));
    m_addButton->setText(pick(u"Add Scan Directory", u"添加扫描目录"));
    m_divider->setStyleSheet(
        QStringLiteral("color: %1;").arg(ActiveTheme::scheme().outlineVariant.name()));
    m_addButton->setIcon(
        MaterialIcons::icon(QStringLiteral("add_circle_outline"), ActiveTheme::scheme().primary));
    rebuildFolderList();
    refreshScanButton();
    refreshProgressCard();
    rebuildResultCard();
}

void AutoScanSettingsScreen::rebuildFolderList()
{
    clearLayout(m_folderLayout);
    const ColorScheme &scheme = ActiveTheme::scheme();
    // With no folders, a single placeholder replaces both heading and rows.
    if (m_folders.isEmpty()) {
        auto *empty = new QLabel(pick(u"No scan directories added yet", u"暂未添加扫描目录"),
                                 m_folderList);
        empty->setObjectName(QStringLiteral("AutoScanEmpty"));
        empty->setProperty("role", QStringLiteral("secondary"));
        empty->setContentsMargins(8, 8, 8, 8);
        m_folderLayout->addWidget(empty);
        return;
    }
    auto *heading = new QLabel(pick(u"Authorized Directories", u"已授权目录"), m_folderList);
    heading->setObjectName(QStringLiteral("AutoScanHeading"));
    heading->setStyleSheet(QStringLiteral("color: %1; font-weight: 600; padding: 4px 8px;")
                               .arg(scheme.primary.name()));
    m_folderLayout->addWidget(heading);

    for (const ScanWatchFolder &folder : std::as_const(m_folders)) {
        auto *row = new QWidget(m_folderList);
        row->setObjectName(QStringLiteral("AutoScanFolderRow"));
        // Ties the row widget to its folder, since names need not be unique.
        row->setProperty("folderId", folder.id);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(8, 6, 0, 6);
        rowLayout->setSpacing(16);
        rowLayout->addWidget(iconLabel(QStringLiteral("folder"), scheme.onSurfaceVariant, 24, row));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *name = new QLabel(folder.displayName, row);
        name->setObjectName(QStringLiteral("AutoScanFolderName"));
        // Without this, QLabel would guess the format, and a folder named like "<b>x</b>" would be
        // shown as markup.
        name->setTextFormat(Qt::PlainText);
        // A tooltip has no format setting and also detects rich text, so the path is escaped
        // instead.
        name->setToolTip(Qt::convertFromPlainText(folder.platformUri));
        name->setStyleSheet(QStringLiteral("font-size: 15px;"));
        texts->addWidget(name);
        auto *path = new QLabel(folder.platformUri, row);
        path->setObjectName(QStringLiteral("AutoScanFolderPath"));
        path->setTextFormat(Qt::PlainText);
        path->setProperty("role", QStringLiteral("secondary"));
        path->setStyleSheet(QStringLiteral("font-size: 12px;"));
        path->setWordWrap(true);
        texts->addWidget(path);
        // An empty lastScannedAt means the folder has not been scanned yet.
        auto *when = new QLabel(folder.lastScannedAt
                                    ? pick(u"Last scanned: ", u"上次扫描：")
                                        + formatDateTime(*folder.lastScannedAt)
                                    : pick(u"Never scanned", u"从未扫描"),
                                row);
        when->setObjectName(QStringLiteral("AutoScanFolderLastScanned"));
        when->setProperty("role", QStringLiteral("secondary"));
        texts->addWidget(when);
        // The stretch gives the texts all spare width, which puts the remove button at the right
        // edge.
        rowLayout->addLayout(texts, 1);
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("AutoScanRemoveFolder"));
        remove->setIcon(MaterialIcons::icon(QStringLiteral("delete"), QColor(0x9E, 0x9E, 0x9E)));
        remove->setIconSize(QSize(24, 24));
        remove->setToolTip(pick(u"Remove Directory", u"移除目录"));
        // The button shows only an icon, so screen readers need a name for it.
        remove->setAccessibleName(remove->toolTip());
        remove->setCursor(Qt::PointingHandCursor);
        // The folder is captured by value: the row outlives the loop variable, and m_folders may
        // have been replaced by the time of the click.
        connect(remove, &QToolButton::clicked, this, [this, folder] { deleteFolder(folder); });
        rowLayout->addWidget(remove);
        m_folderLayout->addWidget(row);
    }
}

// Also runs on each tick of the spin timer, which redraws the ring at its new angle.
void AutoScanSettingsScreen::refreshScanButton()
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    // Set before the icon is chosen, because the colour below depends on isEnabled(). With no
    // folders there is nothing to scan, so the button stays disabled.
    m_scanButton->setEnabled(!m_scanning && !m_folders.isEmpty());
    if (!m_scanning) {
        m_spinTimer->stop();
        m_scanButton->setText(pick(u"Scan Now", u"立即扫描一次"));
        const QColor color = m_scanButton->isEnabled() ? scheme.onPrimary
                                                       : ActiveTheme::withAlpha(scheme.onSurface, 0.38);
        m_scanButton->setIcon(MaterialIcons::icon(QStringLiteral("search"), color, 18));
        return;
    }
    // An active timer is left alone, since start() would begin its interval anew on each call.
    if (!m_spinTimer->isActive())
        m_spinTimer->start();
    m_scanButton->setText(pick(u"Scanning…", u"扫描中…"));
    // A small ring drawn at the current angle: the button's spinning indicator.
    const qreal ratio = devicePixelRatioF();
    // The pixmap is sized in device pixels: at a ratio of 1.5 it is 27 by 27, while painting still
    // uses 18 by 18 units.
    QPixmap ring(qRound(18 * ratio), qRound(18 * ratio));
    ring.setDevicePixelRatio(ratio);
    ring.fill(Qt::transparent);
    QPainter painter(&ring);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(ActiveTheme::withAlpha(scheme.onSurface, 0.38), 2.0);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the minus sign makes
    // the ring turn clockwise. At 24 degrees the start is -384, and 270 * 16 draws three quarters
    // of a circle. The 2-unit inset leaves room for the pen's width.
    painter.drawArc(QRectF(2, 2, 14, 14), -m_spinAngle * 16, 270 * 16);
    // Painting must end before the pixmap is copied into an icon.
    painter.end();
    m_scanButton->setIcon(QIcon(ring));
}

void AutoScanSettingsScreen::refreshProgressCard()
{
    // Both are needed: the card is hidden as soon as a scan ends, even if its labels still hold
    // old text.
    const bool shown = m_scanning && m_progress.has_value();
    m_progressCard->setVisible(shown);
    if (!shown)
        return;
    m_progressTitle->setText(pick(u"Scan in progress", u"扫描进行中"));
    m_progressBar->setProgress(std::clamp(m_progress->progress, 0.0, 1.0));
    // A progress of 0.5 gives "50% · " followed by the scan's message.
    m_progressLine->setText(QString::number(percentOf(m_progress->progress))
                            + QStringLiteral("% · ") + m_progress->message);
    // A step without a folder or file hides that label, so the text of an earlier step does not
    // linger.
    m_progressFolder->setVisible(m_progress->folderName.has_value());
    if (m_progress->folderName)
        m_progressFolder->setText(pick(u"Directory: ", u"目录：") + *m_progress->folderName);
    m_progressFile->setVisible(m_progress->fileName.has_value());
    if (m_progress->fileName)
        m_progressFile->setText(pick(u"File: ", u"文件：") + *m_progress->fileName);
}

void AutoScanSettingsScreen::rebuildResultCard()
{
    // Cleared before the check below, so the rows of an old result go even when there is no new
    // one.
    clearLayout(m_resultLayout);
    m_resultCard->setVisible(m_lastResult.has_value());
    if (!m_lastResult)
        return;
    const ColorScheme &scheme = ActiveTheme::scheme();
    const ScanResult &result = *m_lastResult;
    auto *title = new QLabel(pick(u"Scan Results", u"扫描结果"), m_resultCard);
    title->setProperty("role", QStringLiteral("title"));
    m_resultLayout->addWidget(title);

    // Captures by reference, which holds because it is called only within this function.
    auto addRow = [&](const QString &icon, const QString &text, const QColor &color,
                      const QString &objectName) {
        auto *row = new QWidget(m_resultCard);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(10);
        rowLayout->addWidget(iconLabel(icon, color, 20, row));
        auto *label = new QLabel(text, row);
        label->setObjectName(objectName);
        label->setTextFormat(Qt::PlainText);
        // Only a differing colour is set inline; ordinary rows keep the application's own label
        // style, while the icon is tinted in any case.
        if (color != scheme.onSurfaceVariant)
            label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
        rowLayout->addWidget(label, 1);
        m_resultLayout->addWidget(row);
    };
    addRow(QStringLiteral("library_add"),
           pick(u"Imported: ", u"新增导入：") + QString::number(result.newImported)
               + (m_container.l10n().isChinese() ? QStringLiteral(" 本") : QString()),
           scheme.onSurfaceVariant, QStringLiteral("AutoScanResultImported"));
    addRow(QStringLiteral("skip_next"),
           pick(u"Skipped (duplicate): ", u"跳过重复：") + QString::number(result.skippedDuplicate)
               + (m_container.l10n().isChinese() ? QStringLiteral(" 个") : QString()),
           scheme.onSurfaceVariant, QStringLiteral("AutoScanResultSkipped"));
    // Without failures the card ends after the two counts.
    if (result.failedFiles.isEmpty())
        return;
    addRow(QStringLiteral("error_outline"),
           pick(u"Failed: ", u"导入失败：") + QString::number(result.failedFiles.size())
               + (m_container.l10n().isChinese() ? QStringLiteral(" 个") : QString()),
           scheme.error, QStringLiteral("AutoScanResultFailed"));
    // Each failed file with why it failed (a folder that is gone with its path).
    QStringList lines;
    const bool chinese = m_container.l10n().isChinese();
    for (qsizetype i = 0; i < result.failedFiles.size(); ++i) {
        // Reasons are matched to files by index. value() gives an empty string for a missing
        // entry, so a file without a reason is listed by name alone.
        const QString reason = result.failureReasons.value(i).trimmed();
        QString line = result.failedFiles.at(i);
        // "a.epub" with the reason "damaged" becomes "a.epub (damaged)"; Chinese uses full-width
        // brackets.
        if (!reason.isEmpty())
            line += chinese ? QStringLiteral("（") + reason + QStringLiteral("）")
                            : QStringLiteral(" (") + reason + QLatin1Char(')');
        lines.append(line);
    }
    auto *names = new QLabel(lines.join(QLatin1Char('\n')), m_resultCard);
    names->setTextFormat(Qt::PlainText);
    names->setObjectName(QStringLiteral("AutoScanResultFailedNames"));
    names->setProperty("role", QStringLiteral("secondary"));
    names->setStyleSheet(QStringLiteral("font-size: 12px;"));
    // The indent of 30 is the row's 20-pixel icon plus its spacing of 10, which lines the names up
    // with the text above.
    names->setContentsMargins(30, 0, 0, 0);
    names->setWordWrap(true);
    m_resultLayout->addWidget(names);
}
