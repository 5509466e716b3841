#pragma once

#include <QtTest/QtTest>

// How long a test waits for something it expects to happen. Every wait ends
// as soon as its condition holds or its signal comes, so this is a safety net,
// not an expected time: on a machine busy with other work, and in the
// sanitizer build (several times slower), things take far longer than Qt's
// five-second default, and a test must not fail for that. A long limit only
// costs time when a test is failing anyway.
namespace TestWait {
inline constexpr int kLimitMs = 120000;
} // namespace TestWait

// The QTRY_ checks without a limit of their own use the safety net too.
#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT((expr), TestWait::kLimitMs)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression)                                                      \
    QTRY_VERIFY2_WITH_TIMEOUT((expr), (messageExpression), TestWait::kLimitMs)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT((expr), expected, TestWait::kLimitMs)
