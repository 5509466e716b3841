#pragma once

#include <QMimeData>
#include <QPlainTextEdit>

// Qt 6.4's text edits crash when a paste hands them clipboard data without a
// single format (on X11 when no program owns the clipboard). Our multi-line
// fields are built on this guard, which lets a paste (keys, context menu,
// middle click, drop) through only when there is something in it.
template <class Field>
class PasteGuarded : public Field
{
public:
    using Field::Field;

    static bool hasData(const QMimeData *source)
    {
        return source && !source->formats().isEmpty();
    }

protected:
    bool canInsertFromMimeData(const QMimeData *source) const override
    {
        return hasData(source) && Field::canInsertFromMimeData(source);
    }

    void insertFromMimeData(const QMimeData *source) override
    {
        if (hasData(source))
            Field::insertFromMimeData(source);
    }
};

// A plain multi-line text field.
using PlainTextField = PasteGuarded<QPlainTextEdit>;
