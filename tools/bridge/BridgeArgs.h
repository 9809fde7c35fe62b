// How l0bridge is set up: its command line, the broker's address, its topics, the pace of its
// reconnects and its exit codes.
#ifndef BRIDGEARGS_H
#define BRIDGEARGS_H

#include <string>
#include <vector>

#include "BridgeCommand.h"

// Exit codes of the program.
constexpr int BRIDGE_OK = 0;
constexpr int BRIDGE_FAIL = 1;
constexpr int BRIDGE_USAGE = 2;
// The broker's certificate cannot verify: starting again with the same files cannot help, so
// the service does not restart on it.
constexpr int BRIDGE_BAD_CERTIFICATE = 3;

// The most tries per second of a reconnect, and the longest wait between two.
constexpr double BRIDGE_RETRY_FIRST_S = 0.1;
constexpr double BRIDGE_RETRY_MAX_S = 3.0;

struct BridgeOptions {
    std::string host = "localhost";
    int port = 1883;
    std::string prefix = "robots";
    std::string robot;  // the host name when empty
    double rate_hz = 10.0;
    double max_cmd_rate = 20.0;  // commands per second, bursts of as many
    std::string tls_ca, tls_cert, tls_key;
    std::string username;
    std::string password_file;  // else the environment's L0BRIDGE_PASSWORD
    bool allow_insecure_password = false;
    double max_age_s = BRIDGE_DEFAULT_MAX_AGE_S;
};

// `l0bridge [--broker HOST[:PORT]] [--prefix P] [--robot R] [--rate HZ] [--max-cmd-rate N]
// [--max-age S] [--tls-ca F] [--tls-cert F] [--tls-key F] [--username U] [--password-file F]
// [--allow-insecure-password]`.
// BRIDGE_OK with `out` set, or BRIDGE_USAGE with `err`.
int ParseBridgeArgs(const std::vector<std::string>& args, BridgeOptions& out, std::string& err);

// Whether a password may be sent: never in clear unless the user said so. BRIDGE_USAGE with the
// reason in `message`, or BRIDGE_OK with `message` a warning to print once, or empty.
int CheckPasswordTransport(bool have_password, bool tls, bool allow_insecure, std::string& message);

// "host", "host:port", "[v6]:port". false when the port is not 1 to 65535.
bool ParseBrokerAddress(const std::string& text, std::string& host, int& port);

// A topic level from a user: no wildcards, no separators, not empty.
bool IsTopicLevel(const std::string& s);

// Topics under <prefix>/<robot>/.
struct BridgeTopics {
    std::string state, online, cmd, result;
};
BridgeTopics MakeTopics(const std::string& prefix, const std::string& robot);

#endif
