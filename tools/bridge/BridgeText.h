// Text helpers that the bridge's pure parts share and nobody else: numbers and strings from the
// network as they go into messages.
#ifndef BRIDGETEXT_H
#define BRIDGETEXT_H

#include <iomanip>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace bridge_text {

// Text of a number as the user wrote it, short: for error messages.
inline std::string Num(double v) {
    std::ostringstream os;
    os << std::setprecision(10) << v;
    return os.str();
}

// Strings from the network may hold anything; dumping never fails on bad UTF-8 this way.
template <class J>
std::string Dump(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Quoted for a message, cut short: a field name chosen by a sender must not fill the result.
inline std::string Quoted(const std::string& s) {
    std::string t = Dump(nlohmann::json(s));
    if (t.size() > 42) t = t.substr(0, 38) + "...\"";
    return t;
}

}  // namespace bridge_text

#endif
