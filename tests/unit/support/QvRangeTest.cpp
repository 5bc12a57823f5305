/*
 * Checks the arithmetic, ordering and text form of QvRange, a pair of unsigned 64-bit location and
 * length. Tables of small ranges go through intersection, union and comparison, and the boxed
 * QvRangeValue must order ranges just as the free function does. The text tests first write ranges
 * out and read them back, then read free-form text. The string form also labels the failures of
 * the table tests, so a fault in it can blur their messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/QvRange.h"

namespace qv {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct PairCase {
  QvRange a;
  QvRange b;
  QvRange expected;
};

// An overlap runs from the larger start to the smaller end: {0, 10} and {5, 10} give 5 to 10, so
// {5, 5}. Ranges that merely touch keep the meeting point as location, but a gap resets the
// location to 0, so an empty result does not always tell where the ranges lay.
TEST(QvRangeTest, IntersectionIsStrictAboutDisjointRanges) {
  const PairCase cases[] = {
      {{0, 5}, {5, 5}, {5, 0}},    // touching: empty at the meeting point
      {{5, 5}, {0, 5}, {5, 0}},    // the same, arguments swapped
      {{0, 5}, {6, 5}, {0, 0}},    // a gap: empty at 0
      {{6, 5}, {0, 5}, {0, 0}},    //
      {{0, 10}, {3, 4}, {3, 4}},   // contained
      {{3, 4}, {0, 10}, {3, 4}},   //
      {{3, 0}, {0, 10}, {3, 0}},   // empty range inside another
      {{0, 10}, {5, 10}, {5, 5}},  // partial overlap
      {{7, 3}, {7, 3}, {7, 3}},    // identical
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QvStringFromRange(c.a) + " ^ " + QvStringFromRange(c.b));
    EXPECT_EQ(QvIntersectionRange(c.a, c.b), c.expected);
  }
}

// The result runs from the smaller start to the larger end: {2, 3} ends at 5 and {4, 6} at 10,
// which gives {2, 8}. For {0, 5} and {10, 5} it also includes 5 to 9, which neither range holds.
TEST(QvRangeTest, UnionCoversBothAndJoinsAcrossGaps) {
  const PairCase cases[] = {
      {{0, 5}, {10, 5}, {0, 15}}, {{10, 5}, {0, 5}, {0, 15}}, {{0, 10}, {3, 4}, {0, 10}},
      {{2, 3}, {4, 6}, {2, 8}},   {{5, 0}, {5, 0}, {5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QvStringFromRange(c.a) + " | " + QvStringFromRange(c.b));
    EXPECT_EQ(QvUnionRange(c.a, c.b), c.expected);
  }
}

TEST(QvRangeTest, MaxRangeIsTheEnd) {
  EXPECT_EQ(QvMaxRange(QvMakeRange(5, 10)), 15u);
  EXPECT_EQ(QvMaxRange(QvMakeRange(0, 0)), 0u);
  // The sum is taken modulo 2^64, so an end can be smaller than its location.
  EXPECT_EQ(QvMaxRange(QvMakeRange(kMax, 1)), 0u);  // wraps
}

TEST(QvRangeTest, CompareOrdersByLocationThenLength) {
  struct Case {
    QvRange a;
    QvRange b;
    int expected;
  };
  // The last row has equal ends but different locations, so comparing by end would give 0 instead
  // of -1. The results are exactly -1, 0 or 1, not just a sign.
  const Case cases[] = {
      {{3, 9}, {4, 1}, -1}, {{4, 1}, {3, 9}, 1}, {{4, 1}, {4, 2}, -1},
      {{4, 2}, {4, 1}, 1},  {{4, 2}, {4, 2}, 0}, {{0, kMax}, {kMax, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QvStringFromRange(c.a) + " vs " + QvStringFromRange(c.b));
    EXPECT_EQ(QvRangeCompare(c.a, c.b), c.expected);
    EXPECT_EQ(
        QvRangeValue::valueWithQvRange(c.a).rangeRecordCompare(QvRangeValue::valueWithQvRange(c.b)),
        c.expected);
  }
}

TEST(QvRangeTest, BoxedRangesSortAscending) {
  std::vector<QvRangeValue> values = {
      QvRangeValue::valueWithQvRange({10, 1}), QvRangeValue::valueWithQvRange({4, 2}),
      QvRangeValue::valueWithQvRange({4, 1}), QvRangeValue::valueWithQvRange({0, 7})};
  std::sort(values.begin(), values.end(), [](const QvRangeValue& x, const QvRangeValue& y) {
    // std::sort needs a strict ordering, so equal ranges must give false; "<= 0" would break that
    // requirement.
    return x.rangeRecordCompare(y) < 0;
  });
  std::vector<QvRange> sorted;
  for (const auto& v : values) sorted.push_back(v.rangeRecordValue());
  EXPECT_EQ(sorted, (std::vector<QvRange>{{0, 7}, {4, 1}, {4, 2}, {10, 1}}));
}

TEST(QvRangeTest, StringFormAndRoundTrip) {
  EXPECT_EQ(QvStringFromRange({0, 0}), "{0, 0}");
  EXPECT_EQ(QvStringFromRange({5, 10}), "{5, 10}");
  EXPECT_EQ(QvStringFromRange({kMax, kMax}), "{18446744073709551615, 18446744073709551615}");
  // The extreme values need all 20 digits of a 64-bit number, so a detour through a signed or
  // floating-point type would not bring them back.
  const QvRange ranges[] = {{0, 0}, {5, 10}, {123456789012345, 1}, {kMax, kMax}, {0, kMax}};
  for (const auto& r : ranges) EXPECT_EQ(QvRangeFromString(QvStringFromRange(r)), r);
}

TEST(QvRangeTest, FromStringReadsTheFirstTwoNumberRuns) {
  struct Case {
    const char* text;
    QvRange expected;
  };
  // A missing number counts as 0. In "12+34 5" the characters "12+34" form one run that yields 12,
  // so 34 is passed over and the second run is 5.
  const Case cases[] = {
      {"", {0, 0}},
      {"no digits here", {0, 0}},
      {"42", {42, 0}},
      {"12-34", {12, 34}},  // "-" separates, it is no sign
      {"{5, 10}", {5, 10}},
      {"a1b2c3", {1, 2}},  // the third run is ignored
      {"+7 +8", {7, 8}},
      {"12+34 5", {12, 5}},                   // "+" after digits ends the number
      {"+ 9", {0, 9}},                        // a sign alone gives 0
      {"99999999999999999999 1", {kMax, 1}},  // beyond the range: the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QvRangeFromString(c.text), c.expected);
  }
}

}  // namespace
}  // namespace qv
