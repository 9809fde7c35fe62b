/*
 * Runs tables of texts through ParseReal, ParseWhole and ParseDigits and checks both the result
 * code and the value that comes out. A row holds a text, its bounds and what is expected; a lambda
 * in each test fits the row to its parser, and ExpectParses does the comparing. Together the rows
 * mark the borders between text that is no number, a number that is not written as a whole one,
 * and a number outside its range.
 */
#include "NumberText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

namespace {

// A text, the range it is read against (a limit of digits in `hi`) and what comes out.
template <class T>
struct Case {
    const char* text;
    T lo, hi;
    int result;
    // Compared only in rows that expect NUMBER_OK; the 0 in a refusing row is a filler.
    T value;
};

// Each case's text through `parse`: the result as listed, and the value set only when it is
// NUMBER_OK.
template <class T, size_t N, class Parse>
void ExpectParses(const Case<T> (&cases)[N], T untouched, Parse parse) {
    for (const Case<T>& c : cases) {
        // Set afresh for each row, so a value stored by one row cannot hide a missing store in the
        // next.
        T out = untouched;
        EXPECT_EQ(parse(c, out), c.result) << '"' << c.text << '"';
        EXPECT_EQ(out, c.result == NUMBER_OK ? c.value : untouched) << '"' << c.text << '"';
    }
}

TEST(NumberText, RealTakesTheWholeTextWithinItsRange) {
    // Infinite bounds do not admit an infinite value: "inf" and "1e999" are out of range even
    // between -HUGE_VAL and HUGE_VAL.
    const Case<double> cases[] = {
        {"12.5", 0, 100, NUMBER_OK, 12.5},
        {"-3", -10, 10, NUMBER_OK, -3},
        {"+3", -10, 10, NUMBER_OK, 3},
        {"1e2", 0, 100, NUMBER_OK, 100},
        {"0x10", 0, 100, NUMBER_OK, 16},
        {"100", 0, 100, NUMBER_OK, 100},  // the bounds belong to the range
        {"100.000001", 0, 100, NUMBER_OUT_OF_RANGE, 0},
        {"-0.5", 0, 100, NUMBER_OUT_OF_RANGE, 0},
        {"inf", -HUGE_VAL, HUGE_VAL, NUMBER_OUT_OF_RANGE, 0},
        {"1e999", -HUGE_VAL, HUGE_VAL, NUMBER_OUT_OF_RANGE, 0},
        {"nan", -HUGE_VAL, HUGE_VAL, NUMBER_NOT_A_NUMBER, 0},
        {"", 0, 100, NUMBER_NOT_A_NUMBER, 0},
        {"abc", 0, 100, NUMBER_NOT_A_NUMBER, 0},
        {"5mm", 0, 100, NUMBER_NOT_A_NUMBER, 0},
        {" 5", 0, 100, NUMBER_NOT_A_NUMBER, 0},
        {"5 ", 0, 100, NUMBER_NOT_A_NUMBER, 0},
        {"-", 0, 100, NUMBER_NOT_A_NUMBER, 0},
    };
    ExpectParses(cases, -777.0, [](const Case<double>& c, double& out) {
        return ParseReal(c.text, c.lo, c.hi, out);
    });
}

TEST(NumberText, WholeTellsAFractionFromText) {
    // The spelling decides, not the value: "2.0" and "1e3" equal whole numbers within their
    // ranges, yet both give NUMBER_NOT_WHOLE.
    const Case<long> cases[] = {
        {"65535", 1, 65535, NUMBER_OK, 65535},
        {"-655", -655, 655, NUMBER_OK, -655},
        {"+7", 0, 10, NUMBER_OK, 7},
        {"65536", 1, 65535, NUMBER_OUT_OF_RANGE, 0},
        {"0", 1, 65535, NUMBER_OUT_OF_RANGE, 0},
        {"99999999999999999999999", LONG_MIN, LONG_MAX, NUMBER_OUT_OF_RANGE, 0},
        {"1.5", 0, 10, NUMBER_NOT_WHOLE, 0},
        {"1e3", 0, 10000, NUMBER_NOT_WHOLE, 0},
        {"2.0", 0, 10, NUMBER_NOT_WHOLE, 0},
        {"x", 0, 10, NUMBER_NOT_A_NUMBER, 0},
        {"7x", 0, 10, NUMBER_NOT_A_NUMBER, 0},
        {" 7", 0, 10, NUMBER_NOT_A_NUMBER, 0},
        {"", 0, 10, NUMBER_NOT_A_NUMBER, 0},
    };
    ExpectParses(cases, -777L, [](const Case<long>& c, long& out) {
        return ParseWhole(c.text, c.lo, c.hi, out);
    });
}

TEST(NumberText, DigitsRefuseSignsAndStopAtTheLimitWithoutWrapping) {
    const Case<unsigned long long> cases[] = {
        {"0", 0, 10, NUMBER_OK, 0},
        {"007", 0, 10, NUMBER_OK, 7},
        {"2147483647", 0, INT_MAX, NUMBER_OK, 2147483647ull},
        {"2147483648", 0, INT_MAX, NUMBER_OUT_OF_RANGE, 0},
        {"4294967295", 0, 0xFFFFFFFFull, NUMBER_OK, 0xFFFFFFFFull},
        {"18446744073709551615", 0, ULLONG_MAX, NUMBER_OK, ULLONG_MAX},
        {"18446744073709551616", 0, ULLONG_MAX, NUMBER_OUT_OF_RANGE, 0},
        // One more digit than the type holds: refused, not wrapped round to a small value.
        {"184467440737095516150", 0, ULLONG_MAX, NUMBER_OUT_OF_RANGE, 0},
        {"5", 0, 3, NUMBER_OUT_OF_RANGE, 0},
        {"1", 0, 0, NUMBER_OUT_OF_RANGE, 0},
        {"+1", 0, 10, NUMBER_NOT_A_NUMBER, 0},
        {"-1", 0, 10, NUMBER_NOT_A_NUMBER, 0},
        {" 1", 0, 10, NUMBER_NOT_A_NUMBER, 0},
        {"1.0", 0, 10, NUMBER_NOT_A_NUMBER, 0},
        {"", 0, 10, NUMBER_NOT_A_NUMBER, 0},
    };
    // The sentinel is positive here because the type is unsigned; no row expects 777 as its value.
    ExpectParses(cases, 777ULL, [](const Case<unsigned long long>& c, unsigned long long& out) {
        return ParseDigits(c.text, c.hi, out);
    });
}

}  // namespace
