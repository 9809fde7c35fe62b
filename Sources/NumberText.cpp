#include "NumberText.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// strtod and strtol skip leading blanks by themselves; a number typed with one is refused, the
// same as one with a trailing blank.
bool StartsLikeNumber(const std::string& text) {
    return !text.empty() && !std::isspace(static_cast<unsigned char>(text[0]));
}

}  // namespace

int ParseReal(const std::string& text, double lo, double hi, double& out) {
    if (!StartsLikeNumber(text)) return NUMBER_NOT_A_NUMBER;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || std::isnan(v)) return NUMBER_NOT_A_NUMBER;
    if (errno != 0 || !std::isfinite(v) || v < lo || v > hi) return NUMBER_OUT_OF_RANGE;
    out = v;
    return NUMBER_OK;
}

int ParseWhole(const std::string& text, long lo, long hi, long& out) {
    if (!StartsLikeNumber(text)) return NUMBER_NOT_A_NUMBER;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') {
        double d = 0;
        return ParseReal(text, -HUGE_VAL, HUGE_VAL, d) == NUMBER_NOT_A_NUMBER ? NUMBER_NOT_A_NUMBER
                                                                              : NUMBER_NOT_WHOLE;
    }
    if (errno != 0 || v < lo || v > hi) return NUMBER_OUT_OF_RANGE;
    out = v;
    return NUMBER_OK;
}

int ParseDigits(const std::string& text, unsigned long long limit, unsigned long long& out) {
    if (text.empty()) return NUMBER_NOT_A_NUMBER;
    unsigned long long v = 0;
    for (char c : text)
        if (c < '0' || c > '9') return NUMBER_NOT_A_NUMBER;
    for (char c : text) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Checked before the step, so that no value past the type's range is ever formed.
        if (v > limit / 10 || (v == limit / 10 && digit > limit % 10)) return NUMBER_OUT_OF_RANGE;
        v = v * 10 + digit;
    }
    out = v;
    return NUMBER_OK;
}
