/*
 * Turns a JSON payload into a BridgeCommand and holds two separate gates for it, one on age and
 * one on rate. ParseCommand checks the size, the syntax, the id and the field names, then makes
 * sure that exactly one command is present before ParseMove or ParseGoto reads its details; stop,
 * estop and release it fills in itself. A sent_at is only converted and stored there, and
 * CommandIsFresh later compares it with the clock. Parsing and the age check explain a refusal in
 * `error`, while RateAllow just answers yes or no from the state in the caller's RateLimiter.
 */
#include "BridgeCommand.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <nlohmann/json.hpp>

#include "BridgeText.h"
#include "COM_Protocol.h"
#include "L0ctlCore.h"

using bridge_text::Num;
using bridge_text::Quoted;
using nlohmann::json;

namespace {

// Seconds from milliseconds, for messages: "5.012".
std::string SecondsText(int64_t ms) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(3) << ms / 1000.0;
    return os.str();
}

// `n` decimal digits at `at`, and nothing else there.
bool Digits(const std::string& s, size_t at, size_t n, int& out) {
    // Checking the length first lets a caller pass an offset near the end of the text. Signs and
    // blanks are refused, which a library number parser might accept.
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
    // January and February count as the end of the year before, which puts the leap day last in
    // its year.
    y -= m <= 2;
    // Division truncates towards zero, so the 399 makes it round down for a negative year. January
    // of year 0000 gets here as year -1 and lands in era -1, with `yoe` 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: for April the month index is 1 and (153 + 2) / 5 is 31, the length of
    // March.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the era is 4 and `doe` is 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // `m` must be 1 to 12, since it indexes the table; ParseRfc3339Ms tests the month before it
    // calls this.
    return m == 2 && leap ? 29 : days[m - 1];
}

bool ParseSentAt(const json& v, BridgeCommand& out, std::string& error) {
    const std::string expected =
        "sent_at must be milliseconds since the epoch (a number) or an RFC 3339 time such as "
        "2024-05-01T12:34:56.789Z";
    // -1 marks a time out of range throughout, so the number and text forms share one range
    // message below.
    int64_t ms = -1;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // Compared while still unsigned: a value above the int64_t range would change in the cast
        // and could pass as a valid time.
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
        // A well-formed time can still be out of range: 1969-12-31T23:59:59Z parses to -1000 and
        // is refused for its range, not its format.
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

bool ParseMove(const json& j, BridgeCommand& out, std::string& error) {
    // at() throws when the key is missing, so the caller must have seen "move" in the object
    // first.
    const json& move = j.at("move");
    if (!move.is_string()) {
        error = "move must be a string: forward, backward, left, right or stop";
        return false;
    }
    const std::string kind = move.get<std::string>();
    // Starts from an empty motion: the test for a too small amount below relies on SetDis and
    // SetAngle both being 0 until one is set.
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
    // "move": "stop" ends up as the same command as "stop": true, with the same motion fields.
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
    // The direction comes from the word alone, so a negative amount is refused rather than taken
    // as the opposite way.
    if (!std::isfinite(a) || a <= 0 || a > max) {
        error = "amount " + Num(a) + " out of range: " + (run ? "millimetres" : "degrees") +
                " above 0 and at most " + Num(max);
        return false;
    }
    if (run)
        out.move.SetDis = DistanceField(a);
    else
        out.move.SetAngle = AngleField(a);
    // A positive amount can still become 0 in the controller's units. Only one of the two fields
    // was set above, so both being 0 means that the motion would go nowhere.
    if (out.move.SetDis == 0 && out.move.SetAngle == 0) {
        error = "amount " + Num(a) +
                " too small: " + (run ? "less than one encoder tick" : "less than 0.01 degree");
        return false;
    }
    const auto speed = j.find("speed");
    if (speed != j.end()) {
        // The controller's speed field of the motion: SetSpeed of a run, SetAngSpeed of a turn.
        const double s = speed->is_number() ? speed->get<double>() : -1;
        // A value that is not a number became -1 and fails here too. 300.0 passes as whole, and
        // the upper limit is what fits the 16-bit field.
        if (!speed->is_number() || !std::isfinite(s) || s < 1 || s > 65535 || s != std::floor(s)) {
            error = "speed must be a whole number from 1 to 65535";
            return false;
        }
        (run ? out.move.SetSpeed : out.move.SetAngSpeed) = static_cast<uint16_t>(s);
    }
    return true;
}

bool ParseGoto(const json& g, BridgeCommand& out, std::string& error) {
    if (!g.is_object()) {
        error = "goto must be an object with x_mm, y_mm and heading_deg";
        return false;
    }
    static const char* const keys[3] = {"x_mm", "y_mm", "heading_deg"};
    // Runs before the search for missing keys, so a misspelt "heading" is reported by its own name
    // and not as a missing heading_deg.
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
        // The first two keys are millimetres and the third is degrees, so the order of `keys`
        // decides both the limit here and the place in the pose below.
        const double lim = i < 2 ? BRIDGE_MAX_AIM_MM : 180.0;
        if (!std::isfinite(v[i]) || std::fabs(v[i]) > lim) {
            error = std::string("goto.") + keys[i] + " " + Num(v[i]) + " out of range (within +-" +
                    Num(lim) + ")";
            return false;
        }
    }
    // Set only once all three values have passed, so a refused goto does not leave its kind in
    // `out`.
    out.kind = BRIDGE_CMD_Goto;
    out.aim = pose_t{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    return true;
}

}  // namespace

bool ParseRfc3339Ms(const std::string& t, int64_t& epoch_ms) {
    // YYYY-MM-DDTHH:MM:SS[.F...](Z|+HH:MM|-HH:MM); RFC 3339 allows a lower-case t and z.
    int y, mo, d, h, mi, sec;
    // The shortest valid form, "2024-05-01T12:34:56Z", has 20 characters, so the length test must
    // come first: it makes the fixed positions after it valid to read.
    if (t.size() < 20 || t.size() > 40 || !Digits(t, 0, 4, y) || t[4] != '-' ||
        !Digits(t, 5, 2, mo) || t[7] != '-' || !Digits(t, 8, 2, d) ||
        (t[10] != 'T' && t[10] != 't') || !Digits(t, 11, 2, h) || t[13] != ':' ||
        !Digits(t, 14, 2, mi) || t[16] != ':' || !Digits(t, 17, 2, sec))
        return false;
    // A leap second (:60) is refused: the clocks compared with it never show one.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59)
        return false;
    // Index 19 is the first character after the seconds; from here `at` marks where the fraction
    // or the zone begins.
    size_t at = 19;
    int milli = 0;
    if (t[at] == '.') {
        size_t n = 0;
        while (at + 1 + n < t.size() && t[at + 1 + n] >= '0' && t[at + 1 + n] <= '9') ++n;
        if (n == 0 || n > 9) return false;
        // Takes the first three digits and fills up with zeros: ".5" gives 500, and ".7896" gives
        // 789, cut off and not rounded.
        for (size_t i = 0; i < 3; ++i) milli = milli * 10 + (i < n ? t[at + 1 + i] - '0' : 0);
        at += 1 + n;
    }
    int offset_min = 0;
    // Both zone forms must end exactly at the end of the text, which refuses anything trailing as
    // well as a missing zone.
    if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        offset_min = 0;
    } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh, om;
        if (!Digits(t, at + 1, 2, oh) || t[at + 3] != ':' || !Digits(t, at + 4, 2, om) || oh > 23 ||
            om > 59)
            return false;
        // The sign covers hours and minutes together: "-05:30" is -330.
        offset_min = (t[at] == '+' ? 1 : -1) * (oh * 60 + om);
    } else {
        return false;
    }
    // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z.
    const int64_t seconds =
        DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset_min * 60LL;
    epoch_ms = seconds * 1000 + milli;
    return true;
}

// Uses the best evidence of age there is: the sender's own time first, then the message expiry,
// then only how long the message may have waited unread. A command with sent_at is judged by that
// alone, even if it also has an expiry.
bool CommandIsFresh(const BridgeCommand& cmd, const CommandTiming& t, std::string& error) {
    const int64_t max_age_ms = std::llround(t.max_age_s * 1000);
    if (cmd.has_sent_at) {
        const int64_t age_ms = t.now_ms - cmd.sent_at_ms;
        const int64_t skew_ms = std::llround(BRIDGE_CLOCK_SKEW_S * 1000);
        // A negative age means that the sender's clock runs ahead. Small differences pass; without
        // this test a time far in the future would count as fresh until long after it was sent.
        if (age_ms < -skew_ms) {
            error = "sent_at is " + SecondsText(-age_ms) +
                    " s ahead of the bridge's clock, more than the " + Num(BRIDGE_CLOCK_SKEW_S) +
                    " s allowed: check the sender's clock";
            return false;
        }
        // An age equal to the limit still passes: with a limit of 2.5 s, 2500 ms is accepted and
        // 2501 ms is refused.
        if (age_ms > max_age_ms) {
            error = "stale: sent " + SecondsText(age_ms) + " s ago, over the limit of " +
                    Num(t.max_age_s) + " s";
            return false;
        }
        return true;
    }
    // A negative wait counts as none.
    const int64_t unread_ms = std::llround(std::max(0.0, t.unread_s) * 1000);
    if (t.has_expiry) {
        // Here reaching the limit is already too late, unlike the age limits: an expiry of 5 s
        // passes at 4999 ms and fails at 5000 ms. An expiry of 0 is therefore refused even without
        // any wait.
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

bool ParseCommand(const uint8_t* data, size_t size, BridgeCommand& out, std::string& error) {
    out = BridgeCommand{};
    // Comes before the parse, so that an oversized payload costs no parsing work.
    if (size > BRIDGE_MAX_PAYLOAD) {
        error = "payload of " + std::to_string(size) + " bytes is over the limit of " +
                std::to_string(BRIDGE_MAX_PAYLOAD);
        return false;
    }
    // The last argument turns off exceptions: bad input gives a discarded value, which the next
    // test catches.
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
    // Stored before any check on it, so that a caller still has the id when a later step refuses
    // the command. `has_id` is thus also true for a string that the length test below rejects.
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
    // Unknown names are refused, not ignored: a misspelt "speed" would otherwise let the robot
    // move at the default speed.
    static const char* const known[] = {"id",   "move",  "amount",  "speed",  "goto",
                                        "stop", "estop", "release", "sent_at"};
    for (const auto& item : j.items()) {
        if (std::find_if(std::begin(known), std::end(known),
                         [&](const char* k) { return item.key() == k; }) == std::end(known)) {
            error = "unknown field " + Quoted(item.key());
            return false;
        }
    }
    const auto sent_at = j.find("sent_at");
    if (sent_at != j.end() && !ParseSentAt(*sent_at, out, error)) return false;
    // Counts the keys whatever their values, so {"stop": false, "move": "left"} is two commands
    // and is refused.
    const int kinds = int(j.contains("move")) + int(j.contains("goto")) + int(j.contains("stop")) +
                      int(j.contains("estop")) + int(j.contains("release"));
    if (kinds != 1) {
        error = kinds == 0 ? "no command: one of move, goto, stop, estop or release"
                           : "more than one command: one of move, goto, stop, estop or release";
        return false;
    }
    if (!j.contains("move") && (j.contains("amount") || j.contains("speed"))) {
        error = "amount and speed belong to move";
        return false;
    }
    if (j.contains("move")) return ParseMove(j, out, error);
    if (j.contains("goto")) return ParseGoto(j.at("goto"), out, error);
    const char* const word = j.contains("stop")    ? "stop"
                             : j.contains("estop") ? "estop"
                                                   : "release";
    const json& flag = j.at(word);
    // {"stop": false} is an error: it is taken neither as a stop nor as an empty command.
    if (!flag.is_boolean() || !flag.get<bool>()) {
        error = std::string(word) + " must be true";
        return false;
    }
    out.kind = j.contains("stop")    ? BRIDGE_CMD_Stop
               : j.contains("estop") ? BRIDGE_CMD_Estop
                                     : BRIDGE_CMD_Release;
    // All three carry a stop motion with the default speeds; only `kind` tells them apart.
    out.move = MCB_t{};
    out.move.priority = 1;
    out.move.cmd_move = CMD_MOVE_Stop;
    out.move.SetSpeed = L0CTL_DEFAULT_SPEED;
    out.move.SetAngSpeed = L0CTL_DEFAULT_ANG_SPEED;
    return true;
}

RateLimiter MakeRateLimiter(double rate, double burst, int64_t now_ns) {
    // Starts with a full bucket, so a whole burst can pass right away.
    return RateLimiter{rate, burst, burst, now_ns};
}

bool RateAllow(RateLimiter& r, int64_t now_ns) {
    // A time that is equal or earlier adds nothing and does not move `last_ns` back, so no
    // interval is credited twice.
    if (now_ns > r.last_ns) {
        // At a rate of 20, 50 ms add 50000000 * 1e-9 * 20 = 1 token. The cap keeps a long quiet
        // spell from saving up more than one burst.
        r.tokens = std::min(r.burst, r.tokens + (now_ns - r.last_ns) * 1e-9 * r.rate);
        r.last_ns = now_ns;
    }
    // A refused call costs nothing, and the fraction of a token gathered so far stays. `burst` has
    // to be at least 1 for a call to pass at all.
    if (r.tokens < 1.0) return false;
    r.tokens -= 1.0;
    return true;
}
