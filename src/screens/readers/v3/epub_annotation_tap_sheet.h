#pragma once

#include "models/reading_annotation.h"

#include <QWidget>

class AppLocalizations;
class QPushButton;

// What a tap on a painted highlight opens: the quote and three actions,
// adjust the style, add a note, delete the mark. Each closes the sheet with
// its choice.
class EpubAnnotationTapSheet : public QWidget
{
    Q_OBJECT
public:
    enum class Choice { adjustStyle = 1, addNote, remove };

    EpubAnnotationTapSheet(const ReadingAnnotation &annotation, const AppLocalizations &l10n,
                           QWidget *parent = nullptr);

    QPushButton *button(Choice choice) const;
    bool showsQuote() const { return m_hasQuote; }

private:
    QPushButton *m_buttons[3];
    bool m_hasQuote = false;
};
