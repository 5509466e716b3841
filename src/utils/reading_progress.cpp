#include "utils/reading_progress.h"

#include <cmath>

double normalizeReadingProgress(double value)
{
    if (!std::isfinite(value) || !(value > 0))
        return 0;
    if (value <= 1)
        return value;
    if (value <= 100)
        return value / 100;
    return 1;
}

QString formatReadingProgressPercent(double progress, int fractionDigits)
{
    fractionDigits = qBound(0, fractionDigits, 10);
    const double percent = normalizeReadingProgress(progress) * 100;
    const double scale = std::pow(10.0, fractionDigits);
    // Round on a value nudged past binary noise (0.456 * 100 is 45.6000...01,
    // 0.125 * 100 is exactly 12.5) so that halves go up as a reader expects.
    const double rounded = std::floor(percent * scale + 0.5 + 1e-9) / scale;
    return QString::number(rounded, 'f', fractionDigits) + QLatin1Char('%');
}
