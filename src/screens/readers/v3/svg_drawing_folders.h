#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The folders SVG pages are drawn in (svg_drawing.h), for svg_drawing.cpp
// alone: where they are made, one folder for each drawing, and the cleaning
// of those left behind by programs that ended while they drew.
namespace SvgDrawing {

// Where the folders of drawings are made: the temporary folder, or, when
// that is missing (TMPDIR naming a folder that does not exist), this user's
// runtime folder; none when neither is there.
QString drawingsPlace();

// A folder of one drawing: the page and its pictures, readable by this
// user alone, removed with everything in it when the drawing is over. It
// holds a lock file of its own, locked (flock) while the program that made
// it lives: the lock goes with the program however it ends, whatever its
// process id and in whichever process namespace it runs, and a folder whose
// lock can be taken was left by a program that ended while it drew.
class DrawingFolder
{
public:
    DrawingFolder() = default;
    DrawingFolder(const DrawingFolder &) = delete;
    DrawingFolder &operator=(const DrawingFolder &) = delete;
    ~DrawingFolder();

    // Makes the folder (mode 0700) in `place`, locked; false, with `error`
    // set, when it cannot.
    bool make(const QString &place, QString *error);

    // Writes a new file of the folder; its path, or none.
    std::optional<QByteArray> write(const QString &name, const QByteArray &bytes, QString *error);

    // The drawing folders in `place` of this user's programs that ended
    // while they drew: those whose lock file says they are drawing folders
    // and whose lock can be taken. Only the files such a folder holds are
    // removed, and the folder if that empties it: anything else is left.
    static void removeAbandoned(const QString &place);

private:
    static QString prefix();
    static QByteArray lockName();
    static QByteArray lockText();

    static void removeIfAbandoned(const QByteArray &path);
    // Whether a drawing writes a file of this name: its page
    // ("page-<hex>.svg") and its pictures ("picture-<n>" with ".png", ".jpg"
    // or ".svg").
    static bool isDrawingFileName(const QString &name);
    // The files of a drawing in the folder at `path`: its page and its
    // pictures, and nothing else it holds.
    static void removeDrawingFiles(const QByteArray &path);

    QByteArray m_path;
    QList<QByteArray> m_files;
    int m_lock = -1;
};

} // namespace SvgDrawing
