#pragma once

#include <QString>

// Every stored or shown reading progress goes through these: old records and
// some callers hold percentages, the rest fractions.

// Any value into 0..1: not a number, infinite or not above 0 gives 0; up to 1
// a fraction as it is; above 1 up to 100 a percentage; above 100 gives 1.
double normalizeReadingProgress(double value);

// The normalised progress as a percentage with exactly fractionDigits
// digits after the point (halves round up), followed by "%".
QString formatReadingProgressPercent(double progress, int fractionDigits = 0);
