// Numbers typed on a command line or in an environment variable, read one way by every
// program: the whole text must be the number, with no blank before or after it.
#ifndef NUMBERTEXT_H
#define NUMBERTEXT_H

#include <string>

enum NumberTextResult {
    NUMBER_OK = 0,
    NUMBER_NOT_A_NUMBER = 1,  // empty, a blank or other text around it, or NaN
    NUMBER_OUT_OF_RANGE = 2,  // a number, but outside [lo, hi] or infinite
    NUMBER_NOT_WHOLE = 3,     // a number with a fraction or an exponent where a whole one is due
};

// A decimal (or strtod's hexadecimal) number within [lo, hi]. `out` is set only on NUMBER_OK.
int ParseReal(const std::string& text, double lo, double hi, double& out);

// A whole decimal number with an optional sign, within [lo, hi].
int ParseWhole(const std::string& text, long lo, long hi, long& out);

// Decimal digits only, no sign, at most `limit`: for counts and ids (process ids, microseconds,
// seeds), where a sign means a mistake, and up to the full unsigned 64-bit range.
int ParseDigits(const std::string& text, unsigned long long limit, unsigned long long& out);

#endif
