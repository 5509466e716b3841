/*
 * Shows the session logs in two steps: a sheet that lists the files, then a full-window page with
 * the text of one. The sheet opens nothing itself; a tap pops it with the file's path, which
 * readUtf8() can turn into the text that the dialog is given. The dialog works on that string
 * alone, so it does not follow a file that is still being written.
 */
#include "screens/settings/log_viewer.h"

#include "l10n/app_localizations.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_widgets.h"
#include "widgets/app_bar.h"
#include "widgets/bottom_sheet.h"
#include "widgets/snackbar.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>

LogFileListSheet::LogFileListSheet(const QList<QFileInfo> &files, const AppLocalizations &l10n,
                                   QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("LogFileListSheet"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 16);
    layout->setSpacing(0);
    auto *title = new QLabel(l10n.pick(u"Session Logs", u"历史运行日志"), this);
    title->setObjectName(QStringLiteral("LogSheetTitle"));
    title->setStyleSheet(
        QStringLiteral("font-size: 18px; font-weight: 700; padding: 8px 16px 12px 16px;"));
    layout->addWidget(title);
    // Rows keep the order of the list, so the caller has to sort it. An empty list leaves the
    // title standing alone.
    for (const QFileInfo &file : files) {
        auto *row = new SettingsTile(QStringLiteral("description"), this);
        row->setObjectName(QStringLiteral("LogFileRow"));
        row->setTitle(file.fileName());
        // Read afresh: the current launch's file grows while the sheet is up.
        row->setSubtitle(SettingsScreen::logSizeText(QFileInfo(file.absoluteFilePath()).size()));
        const QString path = file.absoluteFilePath();
        connect(row, &SettingsTile::clicked, this, [this, path] {
            if (BottomSheet *sheet = BottomSheet::of(this))
                sheet->pop(path);
        });
        layout->addWidget(row);
        m_rows << row;
    }
    layout->addStretch(1);
}

std::optional<QString> LogViewerDialog::readUtf8(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A QStringDecoder reports malformed bytes, which QString::fromUtf8() would silently replace.
    QStringDecoder decoder(QStringDecoder::Utf8);
    // Decoding happens as the result becomes a QString. With auto in its place, nothing would be
    // decoded yet when hasError() is asked. An empty file gives empty text, not none.
    QString text = decoder(file.readAll());
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

LogViewerDialog::LogViewerDialog(QWidget *parent, const QString &fileName, const QString &text,
                                 const AppLocalizations &l10n)
    : QDialog(parent ? parent->window() : nullptr)
    , m_text(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("LogViewerDialog"));
    setWindowTitle(fileName);
    if (parent)
        resize(parent->window()->size());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *bar = new AppBar(QString(), this);
    bar->setBackButtonVisible(true);
    bar->setTitle(fileName);
    // The label is found by its object name alone, so that name must stay the same in AppBar.
    bar->findChild<QLabel *>(QStringLiteral("AppBarTitle"))
        ->setStyleSheet(QStringLiteral("font-size: 14px;"));
    m_copy = bar->addAction(QStringLiteral("content_copy"), l10n.pick(u"Copy", u"复制"));
    m_copy->setObjectName(QStringLiteral("CopyLogButton"));
    connect(bar, &AppBar::backRequested, this, &QDialog::accept);
    layout->addWidget(bar);

    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    m_text->setFont(mono);
    m_text->setReadOnly(true);
    // Must come after setReadOnly(), which sets interaction flags of its own that let text be
    // selected.
    m_text->setTextInteractionFlags(Qt::NoTextInteraction);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setPlainText(text);
    m_text->setStyleSheet(
        QStringLiteral("QPlainTextEdit { border: none; border-radius: 0; padding: 12px; }"));
    layout->addWidget(m_text, 1);

    const QString copied = l10n.pick(u"Logs copied", u"日志已复制");
    // Copies the string the dialog was given, not a selection, since the view allows none.
    connect(m_copy, &QToolButton::clicked, this, [this, text, copied] {
        QApplication::clipboard()->setText(text);
        Snackbar::show(this, copied);
    });
}
