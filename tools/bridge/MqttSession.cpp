/*
 * Keeps an MQTT client connected from the caller's own loop. Setup prepares the client without
 * connecting; after it the caller repeats ConnectIfDue, a poll and Handle, or Service, which does
 * all three. The library answers through the static callbacks, which get the session back from the
 * pointer given to mosquitto_new. Failures end in Lost, which schedules the next try, or in
 * TlsFailed, which may give up instead. Two flags carry the state between them: m_socket for an
 * open connection, m_connected for one the broker has accepted.
 */
#include "MqttSession.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "BridgeCore.h"
#include "BridgeTls.h"

namespace {

// Monotonic, so that setting the machine's clock neither delays a retry nor ends a wait early.
double Seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

}  // namespace

// A file that can be read wins even when its first line is empty: the environment is looked at
// only when no file is named.
bool ReadPassword(const std::string& file, std::string& password, std::string& err) {
    password.clear();
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) {
            err = "cannot read the password file " + file;
            return false;
        }
        std::getline(in, password);
        // getline drops the newline but leaves the carriage return of a file with Windows line
        // endings, which would become part of the password.
        if (!password.empty() && password.back() == '\r') password.pop_back();
        return true;
    }
    if (const char* env = std::getenv("L0BRIDGE_PASSWORD")) password = env;
    return true;
}

MqttSession::MqttSession() {
    // Built by the first session and shared by later ones, so the library is set up once per
    // process and cleaned up at exit.
    static LibraryInit init;
}

// Sends no DISCONNECT. An open connection just closes, and the broker then publishes the will;
// call Disconnect first for a quiet end.
MqttSession::~MqttSession() {
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
    if (m_ssl_ctx != nullptr) SSL_CTX_free(m_ssl_ctx);
}

int MqttSession::OnVerify(int ok, X509_STORE_CTX* store) {
    // The check's first complaint, kept for the message: the library frees the connection, and
    // with it the check's result, when the handshake fails inside its connect.
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // The callback gets no user pointer, so the session is reached through the context's app data,
    // which MakeTlsContext sets.
    auto* self = ssl != nullptr
                     ? static_cast<MqttSession*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
                     : nullptr;
    // OpenSSL may call this several times in one handshake; later faults must not replace the
    // first.
    if (!ok && self != nullptr && self->m_verify_error == X509_V_OK)
        self->m_verify_error = X509_STORE_CTX_get_error(store);
    // Passed on unchanged: the callback records the verdict and must not alter it. Returning 1
    // here would accept a certificate that failed.
    return ok;
}

// Needs m_s and m_mosq, which Setup fills before the call. On failure the context stays in
// m_ssl_ctx for the destructor to free.
bool MqttSession::MakeTlsContext(std::string& err) {
    // The library's own context would check the same, but its check of the name leaves no
    // reason behind; this one names the fault. The broker's certificate must chain to the CA
    // and name the host connected to, by name or by address.
    m_ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (m_ssl_ctx == nullptr) {
        err = "cannot make a TLS context";
        return false;
    }
    SSL_CTX_set_app_data(m_ssl_ctx, this);
    SSL_CTX_set_min_proto_version(m_ssl_ctx, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(m_ssl_ctx, m_s.tls_ca.c_str(), nullptr) != 1) {
        err = "cannot read the CA certificates of --tls-ca " + m_s.tls_ca;
        return false;
    }
    // The client certificate is optional. When given, its key must load and must belong to it, so
    // that a mismatched pair fails here and not in a handshake.
    if (!m_s.tls_cert.empty() &&
        (SSL_CTX_use_certificate_chain_file(m_ssl_ctx, m_s.tls_cert.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(m_ssl_ctx, m_s.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
         SSL_CTX_check_private_key(m_ssl_ctx) != 1)) {
        err = "cannot use --tls-cert " + m_s.tls_cert + " with --tls-key " + m_s.tls_key;
        return false;
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(m_ssl_ctx);
    // A wildcard must be a whole label: *.example.com can match, f*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is matched against the certificate's addresses, a name against its names.
    const bool address = X509_VERIFY_PARAM_set1_ip_asc(param, m_s.host.c_str()) == 1;
    // The address call succeeds only when the host is written as an IP address; anything else
    // falls through to the name check.
    if (!address && X509_VERIFY_PARAM_set1_host(param, m_s.host.c_str(), 0) != 1) {
        err = "cannot check the broker's certificate for the name " + m_s.host;
        return false;
    }
    SSL_CTX_set_verify(m_ssl_ctx, SSL_VERIFY_PEER, OnVerify);
    // Without the library's defaults, which would put its own check in place of this one.
    if (mosquitto_int_option(m_mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
        mosquitto_void_option(m_mosq, MOSQ_OPT_SSL_CTX, m_ssl_ctx) != MOSQ_ERR_SUCCESS) {
        err = "cannot give the MQTT client its TLS context";
        return false;
    }
    return true;
}

bool MqttSession::Setup(const MqttSettings& s, std::string& err) {
    m_s = s;
    // An empty id is passed as null, for which the library makes one up. The last argument is what
    // the callbacks receive as self, so the session must stay at its address.
    m_mosq = mosquitto_new(s.client_id.empty() ? nullptr : s.client_id.c_str(), true, this);
    if (m_mosq == nullptr) {
        err = "cannot create the MQTT client";
        return false;
    }
    // MQTT 5 for the message-expiry interval and the subscription options; with the clean
    // start given above and no session expiry, the session ends with each connection.
    if (mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5) !=
        MOSQ_ERR_SUCCESS) {
        err = "cannot select MQTT 5";
        return false;
    }
    mosquitto_connect_v5_callback_set(m_mosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, OnDisconnect);
    mosquitto_message_v5_callback_set(m_mosq, OnMessage);
    mosquitto_publish_v5_callback_set(m_mosq, OnPublish);
    mosquitto_log_callback_set(m_mosq, OnLog);
    // A result is one small packet that must not wait for the acknowledgement of the one before.
    if (mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1) != MOSQ_ERR_SUCCESS) {
        err = "cannot turn off the small-packet delay (TCP_NODELAY)";
        return false;
    }
    // The will travels in the CONNECT packet, so it has to be set before the first connect.
    if (!s.will_topic.empty() &&
        mosquitto_will_set(m_mosq, s.will_topic.c_str(), static_cast<int>(s.will_payload.size()),
                           s.will_payload.data(), 1, true) != MOSQ_ERR_SUCCESS) {
        err = "cannot set the last will on " + s.will_topic;
        return false;
    }
    if (!s.tls_ca.empty()) {
        const int rc = mosquitto_tls_set(m_mosq, s.tls_ca.c_str(), nullptr,
                                         s.tls_cert.empty() ? nullptr : s.tls_cert.c_str(),
                                         s.tls_key.empty() ? nullptr : s.tls_key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            err = std::string("TLS setup failed (") + mosquitto_strerror(rc) +
                  "): check that --tls-ca, --tls-cert and --tls-key name readable PEM files";
            return false;
        }
        if (!MakeTlsContext(err)) return false;
    }
    // A password without a user name is not used.
    if (!s.username.empty() &&
        mosquitto_username_pw_set(m_mosq, s.username.c_str(),
                                  s.password.empty() ? nullptr : s.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        err = "cannot set the user name";
        return false;
    }
    m_backoff_s = BRIDGE_RETRY_FIRST_S;
    return true;
}

void MqttSession::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    MqttSession& s = *static_cast<MqttSession*>(self);
    // The TCP connection was made but the broker said no, for example over credentials. This goes
    // through Lost like an outage and is tried again.
    if (rc != 0) {
        s.Lost(std::string("the broker refused the connection: ") + mosquitto_reason_string(rc));
        return;
    }
    s.m_connected = true;
    // Reset only once the broker accepts, not when the socket opens, so that a broker that keeps
    // refusing still sees growing waits.
    s.m_backoff_s = BRIDGE_RETRY_FIRST_S;
    std::cerr << s.m_s.log_name << ": " << (s.m_ever ? "connected again to " : "connected to ")
              << s.m_s.host << ":" << s.m_s.port << "\n";
    s.m_ever = true;
    s.m_reported = false;
    // Runs last, with m_connected already true, so the handler can subscribe and publish. It has
    // to subscribe on each connect, as the broker forgets the session in between.
    if (s.on_connected) s.on_connected();
}

void MqttSession::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    MqttSession& s = *static_cast<MqttSession*>(self);
    // Zero means this side asked for the disconnect, which is no outage and needs no retry wait.
    if (rc != 0) s.Lost("the connection to the broker was lost");
    s.m_connected = false;
}

void MqttSession::OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                            const mosquitto_property* props) {
    MqttSession& s = *static_cast<MqttSession*>(self);
    if (!s.on_message || msg == nullptr) return;
    MqttReceived info;
    uint32_t expiry = 0;
    // The has_expiry flag keeps a message without the property apart from one whose remaining time
    // is 0.
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false) !=
        nullptr) {
        info.has_expiry = true;
        info.expiry_s = expiry;
    }
    s.on_message(*msg, info);
}

void MqttSession::OnPublish(mosquitto*, void* self, int mid, int reason,
                            const mosquitto_property*) {
    MqttSession& s = *static_cast<MqttSession*>(self);
    // PublishAndFlush waits for its message id to appear here.
    s.m_last_acked_mid = mid;
    if (s.on_published) s.on_published(mid, reason);
}

void MqttSession::OnLog(mosquitto*, void* self, int level, const char* text) {
    // Only the library's log says what the TLS library found wrong, and that it checked the
    // host name itself: "Error: host name verification failed.", "OpenSSL Error[0]:
    // error:0A000086:SSL routines::certificate verify failed".
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    MqttSession& s = *static_cast<MqttSession*>(self);
    // Tested before appending, so the text can pass 512 by one line: at 500 characters a line of
    // 100 still goes in, giving 602 with the separator.
    if (s.m_tls_error.size() > 512) return;
    if (!s.m_tls_error.empty()) s.m_tls_error += "; ";
    s.m_tls_error += text;
}

void MqttSession::TlsFailed() {
    const long verify = m_verify_error;
    const TlsFailure f = ExplainTlsFailure(verify, X509_verify_cert_error_string(verify),
                                           m_tls_error, m_s.host, m_s.tls_ca);
    // Both pieces of evidence are used up here, so that the next attempt is explained by its own
    // faults alone.
    m_tls_error.clear();
    m_verify_error = X509_V_OK;
    if (f.retry) return Lost(f.cause);
    std::cerr << m_s.log_name << ": " << f.cause << " (" << m_s.host << ":" << m_s.port
              << "); not trying again with this certificate\n";
    // Nothing clears this flag again, and ConnectIfDue returns at once while it is set.
    m_gave_up = true;
    m_connected = false;
    if (m_socket) mosquitto_disconnect(m_mosq);
    m_socket = false;
}

// Waits, then doubles the wait for the next failure: were the first 1 s and the maximum 30 s, the
// waits would be 1, 2, 4, 8, 16, 30, 30. The message is printed once, until OnConnect clears
// m_reported.
void MqttSession::Lost(const std::string& why) {
    if (!m_reported) {
        std::cerr << m_s.log_name << ": " << why << " (" << m_s.host << ":" << m_s.port
                  << "); trying again, at most " << BRIDGE_RETRY_MAX_S << " s apart\n";
        m_reported = true;
    }
    m_connected = false;
    if (m_socket) mosquitto_disconnect(m_mosq);
    m_socket = false;
    m_next_try_s = Seconds() + m_backoff_s;
    m_backoff_s = std::min(m_backoff_s * 2, BRIDGE_RETRY_MAX_S);
}

void MqttSession::ConnectIfDue() {
    if (m_gave_up || m_socket || Seconds() < m_next_try_s) return;
    // Stated although it is the default: a session that ends with the connection.
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
    const int rc =
        mosquitto_connect_bind_v5(m_mosq, m_s.host.c_str(), m_s.port, 10, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_TLS) return TlsFailed();
    // No TLS failure, so log lines gathered in this attempt must not colour the explanation of a
    // later one.
    m_tls_error.clear();
    m_verify_error = X509_V_OK;
    if (rc != MOSQ_ERR_SUCCESS) {
        Lost(std::string("broker not reachable: ") +
             (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
        return;
    }
    // Only the socket is up now; publishing has to wait for OnConnect.
    m_socket = true;
}

int MqttSession::PollFd() const {
    return m_socket ? mosquitto_socket(m_mosq) : -1;
}

short MqttSession::PollEvents() const {
    // POLLOUT only while something is unsent: a socket is nearly always writable, and asking
    // without need would end each poll at once.
    return static_cast<short>(POLLIN | (m_socket && mosquitto_want_write(m_mosq) ? POLLOUT : 0));
}

int64_t MqttSession::NextTryNs() const {
    // Also 0 once the session has given up, when no further try will come.
    if (m_socket || m_gave_up) return 0;
    return static_cast<int64_t>(m_next_try_s * 1e9);
}

// Call it after each poll, even with revents 0: pending writes and the keep-alive pings depend on
// it.
void MqttSession::Handle(short revents) {
    if (!m_socket) return;
    // The library's parts of its loop, each only when due: its own loop costs several system
    // calls on every turn.
    int rc = MOSQ_ERR_SUCCESS;
    // The library may have closed its socket by itself; that is treated as a loss.
    if (mosquitto_socket(m_mosq) < 0)
        rc = MOSQ_ERR_NO_CONN;
    else if (revents & (POLLIN | POLLHUP | POLLERR))
        rc = mosquitto_loop_read(m_mosq, 1);
    // What the callbacks of that read published goes out now.
    if (rc == MOSQ_ERR_SUCCESS && m_socket && mosquitto_want_write(m_mosq))
        rc = mosquitto_loop_write(m_mosq, 1);
    const double now = Seconds();
    if (rc == MOSQ_ERR_SUCCESS && m_socket && now >= m_next_misc_s) {
        rc = mosquitto_loop_misc(m_mosq);  // keep-alive pings
        m_next_misc_s = now + 0.1;
    }
    if (rc == MOSQ_ERR_TLS && m_socket) return TlsFailed();
    // A callback during the read may already have called Lost, which clears m_socket. A second
    // call would double the wait again for the same outage.
    if (rc != MOSQ_ERR_SUCCESS && m_socket) {
        m_connected = false;
        Lost(std::string("broker gone: ") + mosquitto_strerror(rc));
    }
}

void MqttSession::Service(int timeout_ms) {
    ConnectIfDue();
    if (!m_socket) {
        // Without a socket there is nothing to poll; sleeping keeps the caller's loop from
        // spinning.
        usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        return;
    }
    pollfd p{PollFd(), PollEvents(), 0};
    // On a timeout or an interrupted poll revents means nothing, yet Handle still has its timed
    // work to do.
    if (poll(&p, 1, timeout_ms) <= 0) p.revents = 0;
    Handle(p.revents);
}

bool MqttSession::Publish(const std::string& topic, const std::string& payload, int qos,
                          bool retain, int* mid) {
    // Refused while offline, so the library queues nothing for later. True means the library took
    // the message, not that the broker has it.
    if (!m_connected) return false;
    return mosquitto_publish(m_mosq, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool MqttSession::Subscribe(const std::string& topic, int qos, int options) {
    return m_connected && mosquitto_subscribe_v5(m_mosq, nullptr, topic.c_str(), qos, options,
                                                 nullptr) == MOSQ_ERR_SUCCESS;
}

bool MqttSession::InputPending() const {
    if (!m_socket) return false;
    // A zero timeout makes this a look that neither waits nor consumes anything.
    pollfd p{mosquitto_socket(m_mosq), POLLIN, 0};
    return p.fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void MqttSession::Reconnect(const std::string& why) {
    std::cerr << m_s.log_name << ": " << why << "\n";
    if (m_socket) mosquitto_disconnect(m_mosq);
    m_socket = false;
    m_connected = false;
    // Due at once, and the backoff is left as it is: unlike Lost, this is a chosen restart and not
    // a failure.
    m_next_try_s = 0;
}

// Serves the connection while it waits, so the other callbacks can run inside this call.
bool MqttSession::PublishAndFlush(const std::string& topic, const std::string& payload, int qos,
                                  bool retain, double timeout_s) {
    if (!m_connected) return false;
    int mid = 0;
    if (mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain) != MOSQ_ERR_SUCCESS)
        return false;
    const double end = Seconds() + timeout_s;
    while (m_connected && m_last_acked_mid != mid && Seconds() < end) Service(10);
    // Compared once more because the acknowledgement may come in the very turn that reaches the
    // deadline or loses the connection.
    return m_last_acked_mid == mid;
}

// Does not retire the session: a later Service or ConnectIfDue connects again, so stop calling
// them afterwards.
void MqttSession::Disconnect() {
    if (m_socket) {
        mosquitto_disconnect(m_mosq);
        // Sends the DISCONNECT, after which the broker drops the will.
        mosquitto_loop(m_mosq, 10, 1);
    }
    m_socket = false;
    m_connected = false;
}
