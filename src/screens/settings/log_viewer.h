#pragma once

#include <QDialog>
#include <QFileInfo>
#include <QList>
#include <QWidget>

#include <optional>

class AppLocalizations;
class QPlainTextEdit;
class QToolButton;
class QVBoxLayout;

// The sheet of session log files: a bold title over one row per file, newest
// first, each with its name and size. A tap closes the sheet with the file's
// path.
class LogFileListSheet : public QWidget
{
    Q_OBJECT
public:
    LogFileListSheet(const QList<QFileInfo> &files, const AppLocalizations &l10n,
                     QWidget *parent = nullptr);

    int rowCount() const { return m_rows.size(); }
    QWidget *row(int index) const { return m_rows.value(index); }

private:
    QList<QWidget *> m_rows;
};

// A full-window page with one log file's text in a monospace font, not
// editable and not selectable, and a button that copies the whole text.
class LogViewerDialog : public QDialog
{
    Q_OBJECT
public:
    LogViewerDialog(QWidget *parent, const QString &fileName, const QString &text,
                    const AppLocalizations &l10n);

    // The file's whole text, or none when it cannot be read as UTF-8.
    static std::optional<QString> readUtf8(const QString &path);

    QToolButton *copyButton() const { return m_copy; }
    QPlainTextEdit *textView() const { return m_text; }

private:
    QToolButton *m_copy;
    QPlainTextEdit *m_text;
};
