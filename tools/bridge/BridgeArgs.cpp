/*
 * Turns the command line into a BridgeOptions, decides whether a password may travel over the
 * chosen connection, and builds the topic names. ParseBridgeArgs walks the arguments once, with
 * ParseBrokerAddress and IsTopicLevel judging their values, and stops at the first problem with
 * one message. Options that depend on each other are compared only after the last argument, so
 * their order on the command line does not matter.
 */
#include "BridgeArgs.h"

#include <algorithm>
#include <iterator>

#include "NumberText.h"

int ParseBridgeArgs(const std::vector<std::string>& args, BridgeOptions& out, std::string& err) {
    // Drops whatever an earlier call left. After an error `out` holds the options read so far, so
    // it counts only with BRIDGE_OK.
    out = BridgeOptions{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--allow-insecure-password") {
            out.allow_insecure_password = true;
            continue;
        }
        if (a == "--password") {
            err =
                "a password is never taken from the command line (it would show in ps): use "
                "--password-file FILE or the environment variable L0BRIDGE_PASSWORD";
            return BRIDGE_USAGE;
        }
        // A name added here needs its own branch below as well: the last else takes whatever is
        // left as --password-file.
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
        // Steps past the value, so the loop does not read it as an option. A repeated option
        // overwrites the earlier one.
        const std::string& v = args[++i];
        if (a == "--broker") {
            if (!ParseBrokerAddress(v, out.host, out.port)) {
                err = "--broker " + v + ": expected HOST or HOST:PORT with a port of 1 to 65535";
                return BRIDGE_USAGE;
            }
        } else if (a == "--prefix" || a == "--robot") {
            // An empty name is refused here, so an empty `out.robot` after success means that
            // --robot was not given.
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
            out.password_file = v;
        }
    }
    // True when exactly one of the two is set; both or neither pass.
    if (out.tls_cert.empty() != out.tls_key.empty()) {
        err = "--tls-cert and --tls-key go together";
        return BRIDGE_USAGE;
    }
    if (!out.tls_cert.empty() && out.tls_ca.empty()) {
        err = "--tls-cert needs --tls-ca";
        return BRIDGE_USAGE;
    }
    // The reverse is allowed: a user name alone passes, as the password can come from the
    // environment.
    if (!out.password_file.empty() && out.username.empty()) {
        err = "--password-file needs --username";
        return BRIDGE_USAGE;
    }
    return BRIDGE_OK;
}

int CheckPasswordTransport(bool have_password, bool tls, bool allow_insecure,
                           std::string& message) {
    message.clear();
    // With TLS the flag has no effect, so it brings no warning either.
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

bool ParseBrokerAddress(const std::string& text, std::string& host, int& port) {
    // An empty `p` means that no port was given. That is why each branch refuses an empty port
    // after a colon: "host:" would otherwise get the default.
    std::string h = text, p;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:8883" `close` is 4, which gives the host "::1" and, from index 6, the port
        // "8883".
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
            if (p.empty()) return false;
        }
    }
    if (h.empty()) return false;
    // The usual MQTT port without TLS, kept when the text names none. `host` and `port` are
    // written only after the last check, so a refused address leaves them as they were.
    long n = 1883;
    if (!p.empty() && ParseWhole(p, 1, 65535, n) != NUMBER_OK) return false;
    host = h;
    port = static_cast<int>(n);
    return true;
}

bool IsTopicLevel(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    // The unsigned type matters: where char is signed, the bytes of a UTF-8 letter would be
    // negative and fail the test against the space.
    for (unsigned char c : s)
        if (c == '/' || c == '+' || c == '#' || c <= ' ' || c == 0x7F) return false;
    return true;
}

BridgeTopics MakeTopics(const std::string& prefix, const std::string& robot) {
    const std::string base = prefix + "/" + robot + "/";
    // The values follow the order of the fields in BridgeTopics. "robots" and "r1" give
    // "robots/r1/state" and so on; the parts are not checked here.
    return BridgeTopics{base + "state", base + "online", base + "cmd", base + "cmd/result"};
}
