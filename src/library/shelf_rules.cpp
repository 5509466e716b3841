/*
 * Collects the shelf's small decisions as functions without stored state: date labels, placeholder
 * cover sizes, renaming, file kinds and progress text. For picked files, pickedExtension supplies
 * a lower-case extension without its dot, and isBookExtension and isImageExtension rely on that
 * form because they compare exactly.
 */
#include "library/shelf_rules.h"

#include "utils/text_utils.h"

#include <algorithm>
#include <cmath>

namespace ShelfRules {

namespace {
double clampTo(double x, double lo, double hi)
{
    return std::clamp(x, lo, hi);
}
} // namespace

QString formatDate(const QDateTime &time, const QDateTime &now)
{
    // Counts full 24-hour spans, not calendar days, so the day of the month is compared as well.
    // From 23:00 on the 9th to 01:00 on the 10th days is 0, but the days differ and the label is
    // the one for yesterday.
    const qint64 days = time.msecsTo(now) / (24LL * 60 * 60 * 1000);
    const QString hhmm = time.toString(QStringLiteral("HH:mm"));
    if (days == 0 && time.date().day() == now.date().day())
        return QStringLiteral("今天 ") + hhmm;
    if (days == 1 || days == 0)
        return QStringLiteral("昨天 ") + hhmm;
    return QStringLiteral("%1月%2日 %3").arg(time.date().month()).arg(time.date().day()).arg(hhmm);
}

QString formatDate(const Timestamp &time)
{
    return formatDate(time.toLocal().toDateTime(), QDateTime::currentDateTime());
}

PlaceholderCoverMetrics placeholderCoverMetrics(double height)
{
    // A zero, negative, infinite or NaN height counts as 120, which gives 54, 12, 8.4, 12 and 2,
    // the last raised from 1.2 by its lower limit.
    const double h = (std::isfinite(height) && height > 0) ? height : 120.0;
    return {
        clampTo(0.45 * h, 16, 200), clampTo(0.1 * h, 8, 15), clampTo(0.07 * h, 4, 20),
        clampTo(0.1 * h, 8, 20),    clampTo(0.01 * h, 2, 6),
    };
}

bool isImageCollectionBook(const Book &book)
{
    if (book.format == QLatin1String("gallery"))
        return true;
    // The empty check matters because all_of is true for an empty list.
    if (book.format != QLatin1String("epub") || book.filePaths.isEmpty())
        return false;
    return std::all_of(book.filePaths.cbegin(), book.filePaths.cend(), [](const QString &path) {
        const QString lower = path.toLower();
        return lower.endsWith(QLatin1String(".png")) || lower.endsWith(QLatin1String(".jpg"))
               || lower.endsWith(QLatin1String(".jpeg"));
    });
}

std::optional<QString> renamedTitle(const QString &storedTitle, const QString &typed)
{
    const QString title = TextUtils::trimmed(typed);
    // Both tests use the trimmed text, so a change of outer white space alone is no rename.
    if (title.isEmpty() || title == storedTitle)
        return std::nullopt;
    return title;
}

QString pickedExtension(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // Without a dot the whole path is returned, so a file named just "epub" counts as a book.
    return (dot < 0 ? path : path.mid(dot + 1)).toLower();
}

bool isBookExtension(const QString &ext)
{
    return ext == QLatin1String("txt") || ext == QLatin1String("epub")
           || ext == QLatin1String("pdf") || ext == QLatin1String("docx");
}

bool isImageExtension(const QString &ext)
{
    return ext == QLatin1String("png") || ext == QLatin1String("jpg")
           || ext == QLatin1String("jpeg");
}

int countPlannedBookAdditions(const QStringList &files)
{
    int count = 0;
    bool anyImage = false;
    for (const QString &file : files) {
        const QString ext = pickedExtension(file);
        if (isBookExtension(ext))
            ++count;
        else if (isImageExtension(ext))
            anyImage = true;
    }
    // All images together add one book: two EPUB files and three JPG files give 3. Other kinds add
    // nothing.
    return count + (anyImage ? 1 : 0);
}

QString progressLogText(double progress)
{
    // 17 significant digits are enough to restore any finite double, so this is the fallback if no
    // shorter text matches.
    QString text = QString::number(progress, 'g', 17);
    // Shortest text that reads back to the same double.
    for (int precision = 1; precision <= 17; ++precision) {
        const QString candidate = QString::number(progress, 'g', precision);
        if (candidate.toDouble() == progress) {
            text = candidate;
            break;
        }
    }
    // Gives whole numbers a decimal part, so 1 becomes "1.0". Exponent forms are left alone, and
    // the "n" test spares "nan" and "inf".
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))
        && !text.contains(QLatin1String("n")))
        text += QLatin1String(".0");
    return text;
}

} // namespace ShelfRules
