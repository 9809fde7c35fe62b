/*
 * Checks command-line text and network payloads, and builds the JSON that goes back out.
 * ParseCommand fills a BridgeCommand or a refusal text; CommandIsFresh then reads the send time
 * stored there, and BuildResultJson and BuildGotoDoneJson word the outcome for the sender. The
 * Fleet functions sit at the other end of the same wire: BuildGotoCommandJson writes what
 * ParseCommand accepts, while FleetApplyState and FleetParseResult read what the Build functions
 * write, so a key or the time format has to change on both sides together. No state is kept
 * between calls; the rate limiter and the fleet rows live in structs that the caller owns.
 */
#include "BridgeCore.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "COM_Protocol.h"
#include "GotoLoop.h"
#include "L0ctlCore.h"
#include "NodeRecord.h"
#include "NumberText.h"
#include "StateJson.h"

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Text of a number as the user wrote it, short: for error messages.
std::string Num(double v) {
    std::ostringstream os;
    // Ten significant digits hide the binary tail of a double: 0.1 prints as 0.1 and 13244.0 as
    // 13244.
    os << std::setprecision(10) << v;
    return os.str();
}

// Strings from the network may hold anything; dumping never fails on bad UTF-8 this way.
template <class J>
std::string Dump(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Quoted for a message, cut short: a field name chosen by a sender must not fill the result.
std::string Quoted(const std::string& s) {
    std::string t = Dump(json(s));
    // 38 bytes, three dots and the closing quote make 42, the length of the longest text left
    // whole. The cut may split a multi-byte character; Dump replaces the broken bytes when the
    // message goes into a result.
    if (t.size() > 42) t = t.substr(0, 38) + "...\"";
    return t;
}

// Rounded to `digits` decimals for the wire; adding 0 turns -0 into 0.
double Round(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    // Halves go away from zero: 12.25 with one digit becomes 122.5, then 123, then 12.3.
    return std::round(v * scale) / scale + 0.0;
}

// Seconds from milliseconds, for messages: "5.012".
std::string SecondsText(int64_t ms) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(3) << ms / 1000.0;
    return os.str();
}

// `n` decimal digits at `at`, and nothing else there.
bool Digits(const std::string& s, size_t at, size_t n, int& out) {
    // The length is tested first, so a caller may name a position past the end. After a failure
    // out may hold a partial number and must not be used.
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February belong to the year before.
    y -= m <= 2;
    // 400 years always have 146097 days. Negative years are shifted by 399 because integer
    // division cuts towards zero, while the era must round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The fraction gives the days before a month, with March as month 0. For 1970-01-01 y is 1969,
    // era 4, yoe 369, doy 306 and doe 135080, so the result is 584388 + 135080 - 719468 = 0.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// m indexes the table and must be 1 to 12; ParseRfc3339Ms tests the month before it calls this.
// 2000 is a leap year, 1900 is not.
int DaysInMonth(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Reduces each accepted form to milliseconds, with -1 standing for a value out of range, so that
// one test at the end words that error. out is written only on success.
bool ParseSentAt(const json& v, BridgeCommand& out, std::string& error) {
    const std::string expected =
        "sent_at must be milliseconds since the epoch (a number) or an RFC 3339 time such as "
        "2024-05-01T12:34:56.789Z";
    int64_t ms = -1;
    // is_number_integer is true for unsigned values too, so this case must come first, or ordinary
    // timestamps would be taken for negative ones.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // Compared while still unsigned, because a number above the signed range would not survive
        // the cast.
        ms = u > static_cast<uint64_t>(BRIDGE_MAX_SENT_AT_MS) ? -1 : static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
        ms = -1;  // negative
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // Fractions of a millisecond, as from a clock in seconds times 1000, are cut off.
        if (std::isfinite(d) && d >= 0 && d <= static_cast<double>(BRIDGE_MAX_SENT_AT_MS))
            ms = static_cast<int64_t>(std::floor(d));
    } else if (v.is_string()) {
        int64_t parsed = 0;
        if (!ParseRfc3339Ms(v.get_ref<const std::string&>(), parsed)) {
            error = expected + "; got " + Quoted(v.get<std::string>());
            return false;
        }
        // 1969-12-31T23:59:59Z is well formed but gives -1000, so it is refused as out of range
        // and not as malformed.
        ms = parsed >= 0 && parsed <= BRIDGE_MAX_SENT_AT_MS ? parsed : -1;
    } else {
        error = expected;
        return false;
    }
    if (ms < 0) {
        error = "sent_at out of range: from 1970 to the end of year 9999";
        return false;
    }
    out.has_sent_at = true;
    out.sent_at_ms = ms;
    return true;
}

// The caller must have seen that move is present, as at() throws without it. On failure out may
// already hold a kind and part of the motion.
bool ParseMove(const json& j, BridgeCommand& out, std::string& error) {
    const json& move = j.at("move");
    if (!move.is_string()) {
        error = "move must be a string: forward, backward, left, right or stop";
        return false;
    }
    const std::string kind = move.get<std::string>();
    // Starting from zero matters further down: the test for too small an amount reads both SetDis
    // and SetAngle, though a motion fills just one of them.
    out.move = MCB_t{};
    out.move.priority = 1;
    out.move.SetSpeed = L0CTL_DEFAULT_SPEED;
    out.move.SetAngSpeed = L0CTL_DEFAULT_ANG_SPEED;
    if (kind == "forward")
        out.move.cmd_move = CMD_MOVE_Forward;
    else if (kind == "backward")
        out.move.cmd_move = CMD_MOVE_Backward;
    else if (kind == "left")
        out.move.cmd_move = CMD_MOVE_TurnLeft;
    else if (kind == "right")
        out.move.cmd_move = CMD_MOVE_TurnRight;
    else if (kind == "stop")
        out.move.cmd_move = CMD_MOVE_Stop;
    else {
        error = "unknown move " + Quoted(kind) + " (forward, backward, left, right, stop)";
        return false;
    }
    const bool stop = out.move.cmd_move == CMD_MOVE_Stop;
    const bool run =
        out.move.cmd_move == CMD_MOVE_Forward || out.move.cmd_move == CMD_MOVE_Backward;
    out.kind = stop ? BRIDGE_CMD_Stop : BRIDGE_CMD_Move;
    const auto amount = j.find("amount");
    if (stop) {
        if (amount != j.end() || j.contains("speed")) {
            error = "move stop takes no amount and no speed";
            return false;
        }
        return true;
    }
    if (amount == j.end()) {
        error = "move " + kind + " needs an amount (" + (run ? "millimetres" : "degrees") + ")";
        return false;
    }
    if (!amount->is_number()) {
        error = "amount must be a number";
        return false;
    }
    const double a = amount->get<double>();
    const double max = run ? L0CTL_MAX_DISTANCE_MM : L0CTL_MAX_ANGLE_DEG;
    if (!std::isfinite(a) || a <= 0 || a > max) {
        error = "amount " + Num(a) + " out of range: " + (run ? "millimetres" : "degrees") +
                " above 0 and at most " + Num(max);
        return false;
    }
    if (run)
        out.move.SetDis = DistanceField(a);
    else
        out.move.SetAngle = AngleField(a);
    // The conversion can turn a small positive amount into 0. Refusing that here means an accepted
    // move has a distance or an angle that is not zero.
    if (out.move.SetDis == 0 && out.move.SetAngle == 0) {
        error = "amount " + Num(a) +
                " too small: " + (run ? "less than one encoder tick" : "less than 0.01 degree");
        return false;
    }
    const auto speed = j.find("speed");
    // speed is optional; without it the default set above stays.
    if (speed != j.end()) {
        // The controller's speed field of the motion: SetSpeed of a run, SetAngSpeed of a turn.
        const double s = speed->is_number() ? speed->get<double>() : -1;
        // 300.0 passes as a whole number and 250.5 does not. 65535 is the most a uint16_t holds,
        // so the cast below loses nothing.
        if (!speed->is_number() || !std::isfinite(s) || s < 1 || s > 65535 || s != std::floor(s)) {
            error = "speed must be a whole number from 1 to 65535";
            return false;
        }
        (run ? out.move.SetSpeed : out.move.SetAngSpeed) = static_cast<uint16_t>(s);
    }
    return true;
}

// Unknown names are looked for before missing ones, so a misspelt x_mm is reported by the name the
// sender used. out is written only after all three numbers have passed.
bool ParseGoto(const json& g, BridgeCommand& out, std::string& error) {
    if (!g.is_object()) {
        error = "goto must be an object with x_mm, y_mm and heading_deg";
        return false;
    }
    static const char* const keys[3] = {"x_mm", "y_mm", "heading_deg"};
    for (const auto& item : g.items()) {
        if (std::find_if(std::begin(keys), std::end(keys),
                         [&](const char* k) { return item.key() == k; }) == std::end(keys)) {
            error = "unknown field goto." + Quoted(item.key());
            return false;
        }
    }
    double v[3];
    for (int i = 0; i < 3; ++i) {
        const auto it = g.find(keys[i]);
        if (it == g.end() || !it->is_number()) {
            error = std::string("goto.") + keys[i] + " must be a number";
            return false;
        }
        v[i] = it->get<double>();
        // Relies on the order of keys: the first two are coordinates, up to 13244 mm either way,
        // and the third is the heading, where both -180 and 180 pass.
        const double lim = i < 2 ? BRIDGE_MAX_AIM_MM : 180.0;
        if (!std::isfinite(v[i]) || std::fabs(v[i]) > lim) {
            error = std::string("goto.") + keys[i] + " " + Num(v[i]) + " out of range (within +-" +
                    Num(lim) + ")";
            return false;
        }
    }
    out.kind = BRIDGE_CMD_Goto;
    out.aim = pose_t{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    return true;
}

}  // namespace

// A repeated option overwrites its earlier value. Rules that join several options wait until after
// the loop, so their order on the command line does not matter. After BRIDGE_USAGE out may be
// partly filled.
int ParseBridgeArgs(const std::vector<std::string>& args, BridgeOptions& out, std::string& err) {
    out = BridgeOptions{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--allow-insecure-password") {
            out.allow_insecure_password = true;
            continue;
        }
        // Tested ahead of the list of options, so that the user gets this reason and not the one
        // for an unknown argument.
        if (a == "--password") {
            err =
                "a password is never taken from the command line (it would show in ps): use "
                "--password-file FILE or the environment variable L0BRIDGE_PASSWORD";
            return BRIDGE_USAGE;
        }
        static const char* const with_value[] = {
            "--broker", "--prefix",   "--robot",   "--rate",     "--max-cmd-rate", "--max-age",
            "--tls-ca", "--tls-cert", "--tls-key", "--username", "--password-file"};
        if (std::find(std::begin(with_value), std::end(with_value), a) == std::end(with_value)) {
            err = "unknown argument " + a;
            return BRIDGE_USAGE;
        }
        if (i + 1 >= args.size()) {
            err = a + " needs a value";
            return BRIDGE_USAGE;
        }
        // Moves i on to the value, so the loop does not take it for the next option.
        const std::string& v = args[++i];
        if (a == "--broker") {
            if (!ParseBrokerAddress(v, out.host, out.port)) {
                err = "--broker " + v + ": expected HOST or HOST:PORT with a port of 1 to 65535";
                return BRIDGE_USAGE;
            }
        } else if (a == "--prefix" || a == "--robot") {
            if (!IsTopicLevel(v)) {
                err = a + " " + v + ": one topic level, without '/', '+', '#' or spaces";
                return BRIDGE_USAGE;
            }
            (a == "--prefix" ? out.prefix : out.robot) = v;
        } else if (a == "--rate" || a == "--max-cmd-rate") {
            double r = 0;
            if (ParseReal(v, 0.1, 1000, r) != NUMBER_OK) {
                err = a + " " + v + ": a number from 0.1 to 1000 per second";
                return BRIDGE_USAGE;
            }
            (a == "--rate" ? out.rate_hz : out.max_cmd_rate) = r;
        } else if (a == "--max-age") {
            if (ParseReal(v, 0.1, 60, out.max_age_s) != NUMBER_OK) {
                err = "--max-age " + v + ": a number of seconds from 0.1 to 60";
                return BRIDGE_USAGE;
            }
        } else if (a == "--tls-ca") {
            out.tls_ca = v;
        } else if (a == "--tls-cert") {
            out.tls_cert = v;
        } else if (a == "--tls-key") {
            out.tls_key = v;
        } else if (a == "--username") {
            out.username = v;
        } else {
            // Only --password-file is left, since the list above stopped everything else. An
            // option added to that list needs a branch of its own, or its value lands here.
            out.password_file = v;
        }
    }
    // True when exactly one of the two is given. Past this point a certificate implies a key, so
    // the next test looks at the certificate alone.
    if (out.tls_cert.empty() != out.tls_key.empty()) {
        err = "--tls-cert and --tls-key go together";
        return BRIDGE_USAGE;
    }
    if (!out.tls_cert.empty() && out.tls_ca.empty()) {
        err = "--tls-cert needs --tls-ca";
        return BRIDGE_USAGE;
    }
    if (!out.password_file.empty() && out.username.empty()) {
        err = "--password-file needs --username";
        return BRIDGE_USAGE;
    }
    return BRIDGE_OK;
}

// No password, or TLS, settles the matter, and allow_insecure then has no effect, not even a
// warning. message is cleared first so that text from an earlier call cannot pass for a new
// warning.
int CheckPasswordTransport(bool have_password, bool tls, bool allow_insecure,
                           std::string& message) {
    message.clear();
    if (!have_password || tls) return BRIDGE_OK;
    if (!allow_insecure) {
        message =
            "refusing to send the password in clear text: connect with TLS (--tls-ca FILE, the "
            "CA of the broker's certificate), or give --allow-insecure-password to send it "
            "unencrypted anyway";
        return BRIDGE_USAGE;
    }
    message =
        "warning: the password goes to the broker in clear text, without TLS "
        "(--allow-insecure-password)";
    return BRIDGE_OK;
}

// Reads fixed positions up to the seconds, then an optional fraction, then a zone that must end
// the text. epoch_ms keeps its old value on failure.
bool ParseRfc3339Ms(const std::string& t, int64_t& epoch_ms) {
    // YYYY-MM-DDTHH:MM:SS[.F...](Z|+HH:MM|-HH:MM); RFC 3339 allows a lower-case t and z.
    int y, mo, d, h, mi, sec;
    // The shortest form, 2024-05-01T12:34:56Z, has 20 characters, so t[19] exists below. The chain
    // stops at the first failure, and the fields are used only once each Digits call has filled
    // its own.
    if (t.size() < 20 || t.size() > 40 || !Digits(t, 0, 4, y) || t[4] != '-' ||
        !Digits(t, 5, 2, mo) || t[7] != '-' || !Digits(t, 8, 2, d) ||
        (t[10] != 'T' && t[10] != 't') || !Digits(t, 11, 2, h) || t[13] != ':' ||
        !Digits(t, 14, 2, mi) || t[16] != ':' || !Digits(t, 17, 2, sec))
        return false;
    // A leap second (:60) is refused: the clocks compared with it never show one.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59)
        return false;
    size_t at = 19;
    int milli = 0;
    if (t[at] == '.') {
        size_t n = 0;
        while (at + 1 + n < t.size() && t[at + 1 + n] >= '0' && t[at + 1 + n] <= '9') ++n;
        if (n == 0 || n > 9) return false;
        // The first three digits count, padded with zeros: .5 gives 500, and .7899 gives 789, cut
        // and not rounded.
        for (size_t i = 0; i < 3; ++i) milli = milli * 10 + (i < n ? t[at + 1 + i] - '0' : 0);
        at += 1 + n;
    }
    int offset_min = 0;
    // After a fraction, at may equal the size, so the length is compared before t[at] is read. The
    // same comparison refuses text after the zone.
    if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        offset_min = 0;
    } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh, om;
        if (!Digits(t, at + 1, 2, oh) || t[at + 3] != ':' || !Digits(t, at + 4, 2, om) || oh > 23 ||
            om > 59)
            return false;
        // The sign covers hours and minutes together: -05:30 is -330 minutes.
        offset_min = (t[at] == '+' ? 1 : -1) * (oh * 60 + om);
    } else {
        return false;
    }
    // Subtracting the offset leads to UTC: 2024-05-01T14:34:56+02:00 is day 19844, so 1714521600 +
    // 52496 - 7200 = 1714566896 seconds, the same as 12:34:56Z.
    const int64_t seconds =
        DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset_min * 60LL;
    epoch_ms = seconds * 1000 + milli;
    return true;
}

// One source of age decides alone: with a sent_at the message expiry is not looked at, and with an
// expiry max_age_s is not applied to the time spent unread.
bool CommandIsFresh(const BridgeCommand& cmd, const CommandTiming& t, std::string& error) {
    const int64_t max_age_ms = std::llround(t.max_age_s * 1000);
    if (cmd.has_sent_at) {
        const int64_t age_ms = t.now_ms - cmd.sent_at_ms;
        const int64_t skew_ms = std::llround(BRIDGE_CLOCK_SKEW_S * 1000);
        // With the skew of 0.5 s an age of -500 ms still passes and -501 ms is refused.
        if (age_ms < -skew_ms) {
            error = "sent_at is " + SecondsText(-age_ms) +
                    " s ahead of the bridge's clock, more than the " + Num(BRIDGE_CLOCK_SKEW_S) +
                    " s allowed: check the sender's clock";
            return false;
        }
        // With a limit of 2 s an age of 2000 ms passes and 2001 ms is stale.
        if (age_ms > max_age_ms) {
            error = "stale: sent " + SecondsText(age_ms) + " s ago, over the limit of " +
                    Num(t.max_age_s) + " s";
            return false;
        }
        return true;
    }
    const int64_t unread_ms = std::llround(std::max(0.0, t.unread_s) * 1000);
    if (t.has_expiry) {
        // Equality already counts as stale: an expiry of 3 s lasts through 2999 ms unread, and one
        // of 0 s refuses even a message read at once. Widening to 64 bits keeps a large expiry
        // from wrapping in the product.
        if (unread_ms >= static_cast<int64_t>(t.expiry_s) * 1000) {
            error = "stale: its message expiry of " + std::to_string(t.expiry_s) +
                    " s ran out while it may have waited unread for " + SecondsText(unread_ms) +
                    " s";
            return false;
        }
        return true;
    }
    if (unread_ms > max_age_ms) {
        error =
            "stale: it carries neither sent_at nor a message expiry, and it may have waited "
            "unread for " +
            SecondsText(unread_ms) + " s, over the limit of " + Num(t.max_age_s) + " s";
        return false;
    }
    return true;
}

// Works on h and p and writes host and port last, so a refused text leaves both as they were.
bool ParseBrokerAddress(const std::string& text, std::string& host, int& port) {
    std::string h = text, p;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        // In [::1]:8883 the bracket closes at index 4, which gives h as ::1 without brackets and p
        // as 8883.
        h = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            p = text.substr(close + 2);
            if (p.empty()) return false;
        }
    } else {
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            if (text.find(':') != colon) return false;  // a bare IPv6 address needs brackets
            h = text.substr(0, colon);
            p = text.substr(colon + 1);
            // An empty p later means that no port was given, so a trailing colon must be caught
            // here, or "host:" would quietly get the default port.
            if (p.empty()) return false;
        }
    }
    if (h.empty()) return false;
    long n = 1883;
    if (!p.empty() && ParseWhole(p, 1, 65535, n) != NUMBER_OK) return false;
    host = h;
    port = static_cast<int>(n);
    return true;
}

bool IsTopicLevel(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    // Unsigned, because UTF-8 bytes from 0x80 up could be negative as plain char and would then
    // fail the comparison with a space.
    for (unsigned char c : s)
        if (c == '/' || c == '+' || c == '#' || c <= ' ' || c == 0x7F) return false;
    return true;
}

BridgeTopics MakeTopics(const std::string& prefix, const std::string& robot) {
    const std::string base = prefix + "/" + robot + "/";
    // Filled by position, in the order of the fields of BridgeTopics. Results sit one level below
    // cmd, so a subscription to cmd itself does not bring them back.
    return BridgeTopics{base + "state", base + "online", base + "cmd", base + "cmd/result"};
}

// Checks from the outside in: size, JSON, id, field names, sent_at, then the single command. The
// first failure ends it, and out keeps what was read so far, which lets BuildResultJson echo the
// id.
bool ParseCommand(const uint8_t* data, size_t size, BridgeCommand& out, std::string& error) {
    out = BridgeCommand{};
    if (size > BRIDGE_MAX_PAYLOAD) {
        error = "payload of " + std::to_string(size) + " bytes is over the limit of " +
                std::to_string(BRIDGE_MAX_PAYLOAD);
        return false;
    }
    // The last argument turns exceptions off: bad or empty text yields a discarded value, tested
    // next.
    const json j = json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) {
        error = "not JSON";
        return false;
    }
    if (!j.is_object()) {
        error = "not a JSON object";
        return false;
    }
    const auto id = j.find("id");
    // Stored before the other fields are judged, so that their refusals can name the command. An
    // empty or overlong string is refused below but still echoed, as has_id is set.
    if (id != j.end() && id->is_string()) {
        out.id = id->get<std::string>();
        out.has_id = true;
    }
    if (id == j.end()) {
        error = "no id";
        return false;
    }
    if (!id->is_string() || out.id.empty() || out.id.size() > BRIDGE_MAX_ID) {
        error = "id must be a string of 1 to " + std::to_string(BRIDGE_MAX_ID) + " bytes";
        return false;
    }
    static const char* const known[] = {"id", "move", "amount", "speed", "goto", "stop", "sent_at"};
    // Without this test a misspelt speed would go unnoticed and the motion would run at the
    // default.
    for (const auto& item : j.items()) {
        if (std::find_if(std::begin(known), std::end(known),
                         [&](const char* k) { return item.key() == k; }) == std::end(known)) {
            error = "unknown field " + Quoted(item.key());
            return false;
        }
    }
    const auto sent_at = j.find("sent_at");
    if (sent_at != j.end() && !ParseSentAt(*sent_at, out, error)) return false;
    // Counts keys, not meanings: a payload with both move "stop" and stop true is refused, though
    // the two agree.
    const int kinds = int(j.contains("move")) + int(j.contains("goto")) + int(j.contains("stop"));
    if (kinds != 1) {
        error = kinds == 0 ? "no command: one of move, goto or stop"
                           : "more than one command: one of move, goto or stop";
        return false;
    }
    if (!j.contains("move") && (j.contains("amount") || j.contains("speed"))) {
        error = "amount and speed belong to move";
        return false;
    }
    if (j.contains("move")) return ParseMove(j, out, error);
    if (j.contains("goto")) return ParseGoto(j.at("goto"), out, error);
    const json& stop = j.at("stop");
    if (!stop.is_boolean() || !stop.get<bool>()) {
        error = "stop must be true";
        return false;
    }
    out.kind = BRIDGE_CMD_Stop;
    // The same motion that ParseMove builds for move "stop", so the two spellings are
    // interchangeable; a change to one belongs in the other.
    out.move = MCB_t{};
    out.move.priority = 1;
    out.move.cmd_move = CMD_MOVE_Stop;
    out.move.SetSpeed = L0CTL_DEFAULT_SPEED;
    out.move.SetAngSpeed = L0CTL_DEFAULT_ANG_SPEED;
    return true;
}

// The bucket starts full, so a whole burst may pass at once. burst must be at least 1, because
// RateAllow spends whole tokens and refills no higher than burst.
RateLimiter MakeRateLimiter(double rate, double burst, int64_t now_ns) {
    return RateLimiter{rate, burst, burst, now_ns};
}

bool RateAllow(RateLimiter& r, int64_t now_ns) {
    // A clock that stands still or steps back adds nothing and leaves last_ns alone, so no stretch
    // of time is credited twice.
    if (now_ns > r.last_ns) {
        // At 20 tokens per second, 50 ms add 50000000 * 1e-9 * 20 = 1 token.
        r.tokens = std::min(r.burst, r.tokens + (now_ns - r.last_ns) * 1e-9 * r.rate);
        r.last_ns = now_ns;
    }
    // A refusal costs nothing, and the fraction earned so far stays for the next call.
    if (r.tokens < 1.0) return false;
    r.tokens -= 1.0;
    return true;
}

std::string Rfc3339Ms(int64_t realtime_ns) {
    // Floor division, so that a time before the epoch still has its milliseconds in 0..999.
    int64_t ms = realtime_ns / 1000000;
    if (realtime_ns < 0 && realtime_ns % 1000000 != 0) --ms;
    int64_t s = ms / 1000;
    int milli = static_cast<int>(ms % 1000);
    // For -1 ns, ms is -1, which divides into s 0 and milli -1. Borrowing a second gives 999 ms in
    // second -1, or 1969-12-31T23:59:59.999Z.
    if (milli < 0) {
        milli += 1000;
        --s;
    }
    const time_t t = static_cast<time_t>(s);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[80];  // room for any int fields, so that nothing is ever cut
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milli);
    return text;
}

// Keys stay in the order they are set here. node_alive and have_status are independent, so a node
// that is not alive still shows its pid and link when a status was read.
std::string BuildStateJson(const StateInput& in) {
    ojson j;
    j["robot"] = in.robot;
    j["seq"] = in.seq;
    j["time"] = Rfc3339Ms(in.realtime_ns);
    j["node_alive"] = in.node_alive;
    j["node_pid"] = in.have_status ? ojson(in.status.pid) : ojson(nullptr);
    if (!in.node_alive) j["node_reason"] = in.node_reason;
    j["link"] = in.have_status ? NodeLinkStateName(in.status.link_state) : "none";
    // Pose, motion and sensors come from the writer that l0ctl's watch uses, read back so that
    // the strings from the network around them are dumped by the JSON library.
    std::ostringstream members;
    members << "{";
    // A null pointer stands for a status or record that was not read; the struct's contents mean
    // nothing then.
    WriteStateMembers(members, in.have_status ? &in.status : nullptr,
                      in.have_record ? &in.record : nullptr);
    members << "}";
    const ojson state = ojson::parse(members.str(), nullptr, false);
    // Copied one at a time to put them at the top level beside the other keys, not in an object of
    // their own.
    for (const auto& item : state.items()) j[item.key()] = item.value();
    j["goto"] = in.goto_id.empty() ? ojson(nullptr) : ojson(in.goto_id);
    return Dump(j);
}

// error is used only for a refusal; an accepted command gets null whatever the caller passes.
std::string BuildResultJson(const BridgeCommand& cmd, bool accepted, const std::string& error) {
    ojson j;
    j["id"] = cmd.has_id ? ojson(cmd.id) : ojson(nullptr);
    j["accepted"] = accepted;
    j["error"] = accepted ? ojson(nullptr) : ojson(error);
    return Dump(j);
}

// Carries no accepted key. FleetParseResult tests that key first, so adding one here would make it
// take the end of a goto for an acceptance or a refusal.
std::string BuildGotoDoneJson(const std::string& id, bool reached, const pose_t& pose,
                              const std::string& error) {
    ojson j;
    j["id"] = id;
    j["done"] = true;
    j["reached"] = reached;
    j["pose"] = {{"x_mm", Round(pose.x, 1)},
                 {"y_mm", Round(pose.y, 1)},
                 {"heading_deg", Round(pose.theta, 2)}};
    j["error"] = reached ? ojson(nullptr) : ojson(error);
    return Dump(j);
}

std::string RobotOfTopic(const std::string& prefix, const std::string& topic,
                         const std::string& leaf) {
    const std::string head = prefix + "/", tail = "/" + leaf;
    // Head and tail must not share a slash: robots/state has 12 characters against 7 + 6, and the
    // length computed for substr below would wrap.
    if (topic.size() <= head.size() + tail.size()) return "";
    if (topic.compare(0, head.size(), head) != 0) return "";
    if (topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) return "";
    const std::string robot = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // The middle may still hold a slash: robots/r1/cmd/result with the leaf "result" leaves
    // r1/cmd, which is no single level.
    return IsTopicLevel(robot) ? robot : "";
}

// Everything that can fail comes before the first write, so false leaves row as it was. robot and
// online are not touched here.
bool FleetApplyState(FleetRow& row, const std::string& payload) {
    const json j = json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    const auto time = j.find("time");
    if (time == j.end() || !time->is_string()) return false;
    // The state's own time, back into nanoseconds: "YYYY-MM-DDTHH:MM:SS.mmmZ".
    tm utc{};
    int milli = 0;
    // Mirrors the format in Rfc3339Ms. %d reads 08 as eight, where %i would take the leading zero
    // for octal.
    if (sscanf(time->get_ref<const std::string&>().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ",
               &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec,
               &milli) != 7)
        return false;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm takes the fields as UTC; mktime would apply the local zone and shift the age shown in
    // the table.
    row.state_realtime_ns = static_cast<int64_t>(timegm(&utc)) * 1000000000LL + milli * 1000000LL;
    row.have_state = true;
    // A missing or wrongly typed member becomes a dash here and 0 in num, so an incomplete state
    // still fills a row.
    const auto str = [&](const json& o, const char* k) {
        const auto it = o.find(k);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string("-");
    };
    const auto num = [&](const json& o, const char* k) {
        const auto it = o.find(k);
        return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    row.link = str(j, "link");
    const auto alive = j.find("node_alive");
    row.node_alive = alive != j.end() && alive->is_boolean() && alive->get<bool>();
    const auto pose = j.find("pose");
    // Without a pose object the row keeps its last position, whereas a pose that lacks a member
    // sets that one to 0.
    if (pose != j.end() && pose->is_object()) {
        row.x_mm = num(*pose, "x_mm");
        row.y_mm = num(*pose, "y_mm");
        row.heading_deg = num(*pose, "heading_deg");
    }
    const auto motion = j.find("motion");
    row.motion = motion != j.end() && motion->is_object()
                     ? str(*motion, "state") + "/" + str(*motion, "exec")
                     : std::string("-");
    return true;
}

void WriteFleetTable(std::ostream& os, const std::vector<FleetRow>& rows, int64_t now_ns) {
    // The caller's stream keeps its own number format.
    std::ios saved(nullptr);
    saved.copyfmt(os);
    os << std::left << std::setw(14) << "ROBOT" << std::setw(8) << "ONLINE" << std::setw(10)
       << "LINK" << std::setw(6) << "NODE" << std::right << std::setw(9) << "X_MM" << std::setw(9)
       << "Y_MM" << std::setw(9) << "HDG_DEG"
       << "  " << std::left << std::setw(36) << "MOTION" << std::right << std::setw(7) << "AGE_S"
       << "\n";
    for (const FleetRow& r : rows) {
        os << std::left << std::setw(14) << r.robot << std::setw(8) << (r.online ? "yes" : "no");
        // The row's numbers are still defaults at this point, and printed zeros would look like a
        // real position.
        if (!r.have_state) {
            os << "(no state yet)\n";
            continue;
        }
        // setw holds for one item, while fixed and the single decimal persist and shape AGE_S too.
        // A state time ahead of now_ns shows as age 0.0.
        os << std::setw(10) << r.link << std::setw(6) << (r.node_alive ? "yes" : "no") << std::right
           << std::fixed << std::setprecision(1) << std::setw(9) << r.x_mm << std::setw(9) << r.y_mm
           << std::setw(9) << r.heading_deg << "  " << std::left << std::setw(36) << r.motion
           << std::right << std::setw(7) << std::max(0.0, (now_ns - r.state_realtime_ns) * 1e-9)
           << "\n";
    }
    os.copyfmt(saved);
}

// Checks no limits; ParseGoto does that on arrival. A number that is not finite is dumped as null,
// which ParseGoto refuses.
std::string BuildGotoCommandJson(const std::string& id, double x_mm, double y_mm,
                                 double heading_deg, int64_t sent_at_ms) {
    ojson j;
    j["id"] = id;
    j["goto"] = {{"x_mm", x_mm}, {"y_mm", y_mm}, {"heading_deg", heading_deg}};
    j["sent_at"] = sent_at_ms;
    return Dump(j);
}

// out is reset even when the payload turns out to concern another command. A result whose id is
// null matches none.
bool FleetParseResult(const std::string& payload, const std::string& id, FleetGotoResult& out) {
    out = FleetGotoResult{};
    const json j = json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    const auto rid = j.find("id");
    if (rid == j.end() || !rid->is_string() || rid->get<std::string>() != id) return false;
    const auto error = j.find("error");
    const std::string why = error != j.end() && error->is_string() ? error->get<std::string>() : "";
    const auto accepted = j.find("accepted");
    if (accepted != j.end() && accepted->is_boolean()) {
        // Acceptance is not the end of a goto, so nothing is reported until the message with done
        // arrives.
        if (accepted->get<bool>()) return false;
        out.refused = true;
        out.text = "refused: " + why;
        return true;
    }
    const auto done = j.find("done");
    if (done == j.end() || !done->is_boolean() || !done->get<bool>()) return false;
    out.done = true;
    const auto reached = j.find("reached");
    // A missing or wrongly typed reached counts as not reached.
    out.reached = reached != j.end() && reached->is_boolean() && reached->get<bool>();
    std::ostringstream os;
    os << (out.reached ? "reached" : "not reached");
    if (!out.reached && !why.empty()) os << ": " << why;
    const auto pose = j.find("pose");
    if (pose != j.end() && pose->is_object()) {
        const auto num = [&](const char* k) {
            const auto it = pose->find(k);
            return it != pose->end() && it->is_number() ? it->get<double>() : 0.0;
        };
        // With a pose the text reads like "reached at (120.0, -5.5, 90.0)"; the single decimal
        // covers the heading too.
        os << std::fixed << std::setprecision(1) << " at (" << num("x_mm") << ", " << num("y_mm")
           << ", " << num("heading_deg") << ")";
    }
    out.text = os.str();
    return true;
}
