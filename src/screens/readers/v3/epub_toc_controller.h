#pragma once

#include "epub_v3/parser/epub_package.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

class AppLocalizations;
class BottomSheet;
class EpubV3ReaderScreen;

// The table of contents and the links inside the book: both lead to a target
// href (relative to the package folder, maybe with "#fragment"), which
// becomes a chapter and, when the fragment names a block, the page or block
// holding that anchor. Links that leave the book are only logged.
class EpubTocController : public QObject
{
    Q_OBJECT
public:
    EpubTocController(EpubV3ReaderScreen &screen, const AppLocalizations &l10n);

    // Opens the contents sheet; nothing without a parsed book or contents.
    BottomSheet *showTocSheet();
    BottomSheet *openSheet() const { return m_sheet; }
    // Goes to an entry's target. True when a fragment matched an anchor.
    QCoro::Task<bool> jumpToTocEntry(TocEntry entry);
    // Follows a link tapped in the text (the raw attribute value).
    QCoro::Task<void> handleInlineLinkTap(QString href);

private:
    QCoro::Task<bool> scrollToCurrentChapterAnchor(QString anchorId);

    EpubV3ReaderScreen &m_screen;
    const AppLocalizations &m_l10n;
    QPointer<BottomSheet> m_sheet;
};
