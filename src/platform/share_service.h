#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

class QWidget;

// Hands finished files (a note's picture card, a backup) to the user. The
// desktop has no system share sheet, so the desktop implementation offers
// what one expects for a file: save a copy elsewhere, copy a picture to the
// clipboard, open the folder that holds it. Tests put in a fake.
class ShareService
{
public:
    virtual ~ShareService() = default;

    // Shows the offer for `files` with a short `text` over `parent`'s window
    // and completes when the user is done with it. Failures of an action
    // (a copy that cannot be written) are shown to the user there and do not
    // reach the caller.
    virtual QCoro::Task<void> shareFiles(QWidget *parent, QString text, QStringList files) = 0;
};
