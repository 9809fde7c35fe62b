/*
 * Drives a Mosquitto client without a thread of its own: Service connects when a try is due, waits
 * on the socket and calls the library's read, write and upkeep steps, and from these the static
 * callbacks run. Two flags carry the state: m_socket is set once a connection attempt has begun,
 * m_connected only when the broker accepts it. Losses go through Lost, which clears both and sets
 * the time of the next try. Setup must succeed before the first Service, and the caller must keep
 * calling Service for anything to arrive or be retried.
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

#include "BridgeCore.h"

namespace {

// Monotonic, so a change of the wall clock neither delays nor hastens retries and timeouts.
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

bool ReadPassword(const std::string& file, std::string& password, std::string& err) {
    password.clear();
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) {
            err = "cannot read the password file " + file;
            return false;
        }
        std::getline(in, password);
        // getline removes only the line feed, so a file with CRLF line ends would otherwise leave
        // a carriage return in the password.
        if (!password.empty() && password.back() == '\r') password.pop_back();
        return true;
    }
    if (const char* env = std::getenv("L0BRIDGE_PASSWORD")) password = env;
    return true;
}

MqttSession::MqttSession() {
    // A function-local static: the library is set up once, by the first session, however many
    // follow, and cleaned up at program exit. Even a session with static storage is destroyed
    // before it, since this object is complete before that session's constructor ends.
    static LibraryInit init;
}

MqttSession::~MqttSession() {
    if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
}

bool MqttSession::Setup(const MqttSettings& s, std::string& err) {
    m_s = s;
    // `this` comes back as `self` in each callback, so the session must stay at one address while
    // the client lives. With a null id the library makes one up, which it allows only with a clean
    // start. If a later step fails, the client stays in m_mosq and the destructor frees it.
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
        // The library's defaults, made explicit: the broker's certificate must chain to the CA
        // and name the host connected to.
        if (mosquitto_tls_opts_set(m_mosq, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr) !=
                MOSQ_ERR_SUCCESS ||
            mosquitto_tls_insecure_set(m_mosq, false) != MOSQ_ERR_SUCCESS) {
            err = "cannot turn on the check of the broker's certificate";
            return false;
        }
    }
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
    if (rc != 0) {
        // The socket is open at this point although the session was refused; Lost closes it and
        // schedules the next try.
        s.Lost(std::string("the broker refused the connection: ") + mosquitto_reason_string(rc));
        return;
    }
    s.m_connected = true;
    // The wait is reset only on acceptance, not when the socket opens, so a broker that keeps
    // refusing is asked at growing intervals.
    s.m_backoff_s = BRIDGE_RETRY_FIRST_S;
    std::cerr << s.m_s.log_name << ": " << (s.m_ever ? "connected again to " : "connected to ")
              << s.m_s.host << ":" << s.m_s.port << "\n";
    s.m_ever = true;
    s.m_reported = false;
    // Called after m_connected is set, because Publish and Subscribe fail while it is false.
    if (s.on_connected) s.on_connected();
}

void MqttSession::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    MqttSession& s = *static_cast<MqttSession*>(self);
    // A zero rc is a disconnect this side asked for, which is neither reported nor given a retry
    // time here.
    if (rc != 0) s.Lost("the connection to the broker was lost");
    s.m_connected = false;
}

void MqttSession::OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                            const mosquitto_property* props) {
    MqttSession& s = *static_cast<MqttSession*>(self);
    if (!s.on_message || msg == nullptr) return;
    MqttReceived info;
    uint32_t expiry = 0;
    // A null return means the property is absent; has_expiry keeps that apart from an interval of
    // 0.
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
    // PublishAndFlush watches this field to learn that its own message was answered.
    s.m_last_acked_mid = mid;
    if (s.on_published) s.on_published(mid, reason);
}

void MqttSession::Lost(const std::string& why) {
    if (!m_reported) {
        std::cerr << m_s.log_name << ": " << why << " (" << m_s.host << ":" << m_s.port
                  << "); trying again, at most " << BRIDGE_RETRY_MAX_S << " s apart\n";
        m_reported = true;
    }
    m_connected = false;
    // Only with a connection under way: after a failed connect there is nothing to close.
    if (m_socket) mosquitto_disconnect(m_mosq);
    m_socket = false;
    // The wait is used before it is doubled, so with a first wait of w the tries come after w, 2w,
    // 4w and so on up to the maximum.
    m_next_try_s = Seconds() + m_backoff_s;
    m_backoff_s = std::min(m_backoff_s * 2, BRIDGE_RETRY_MAX_S);
}

void MqttSession::Service(int timeout_ms) {
    if (!m_socket) {
        if (Seconds() < m_next_try_s) {
            // Sleeps for the caller's time slice; returning at once would make its loop spin
            // through the whole outage.
            usleep(static_cast<useconds_t>(timeout_ms) * 1000);
            return;
        }
        // Stated although it is the default: a session that ends with the connection.
        mosquitto_property* props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
        const int rc =
            mosquitto_connect_bind_v5(m_mosq, m_s.host.c_str(), m_s.port, 10, nullptr, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) {
            Lost(std::string("broker not reachable: ") +
                 (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
            return;
        }
        m_socket = true;
    }
    // The library's parts of its loop, each only when due: the caller turns every few
    // milliseconds, and the library's own loop costs several system calls on every turn.
    pollfd p{mosquitto_socket(m_mosq), POLLIN, 0};
    // Asking for POLLOUT only when output is waiting matters: a socket is nearly always writable,
    // and poll would otherwise return at once on each turn.
    if (mosquitto_want_write(m_mosq)) p.events |= POLLOUT;
    int rc = MOSQ_ERR_SUCCESS;
    if (p.fd < 0) {
        rc = MOSQ_ERR_NO_CONN;
    } else if (poll(&p, 1, timeout_ms) > 0) {
        // Hang-ups and errors go to the read step as well, since it is the read that returns the
        // error code and so reveals the loss.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(m_mosq, 1);
    }
    // Checked anew after the read, whose callbacks may have queued output, which then leaves in
    // this same turn, or may have lost the connection and cleared m_socket.
    if (rc == MOSQ_ERR_SUCCESS && m_socket && mosquitto_want_write(m_mosq))
        rc = mosquitto_loop_write(m_mosq, 1);
    const double now = Seconds();
    if (rc == MOSQ_ERR_SUCCESS && m_socket && now >= m_next_misc_s) {
        rc = mosquitto_loop_misc(m_mosq);  // keep-alive pings
        // Upkeep at most ten times a second, ample for the 10 s keep-alive given at connect.
        m_next_misc_s = now + 0.1;
    }
    // When OnDisconnect has already run Lost inside the library call, m_socket is false and this
    // is skipped; a second Lost for the same outage would double the wait twice.
    if (rc != MOSQ_ERR_SUCCESS && m_socket) {
        m_connected = false;
        Lost(std::string("broker gone: ") + mosquitto_strerror(rc));
    }
}

bool MqttSession::Publish(const std::string& topic, const std::string& payload, int qos,
                          bool retain, int* mid) {
    // Refused while not connected, so nothing is left with the library for later. True means only
    // that the library took the message, not that the broker has it.
    if (!m_connected) return false;
    return mosquitto_publish(m_mosq, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool MqttSession::Subscribe(const std::string& topic, int qos, int options) {
    // Lasts only as long as this connection, so callers subscribe from on_connected.
    return m_connected && mosquitto_subscribe_v5(m_mosq, nullptr, topic.c_str(), qos, options,
                                                 nullptr) == MOSQ_ERR_SUCCESS;
}

bool MqttSession::InputPending() const {
    if (!m_socket) return false;
    pollfd p{mosquitto_socket(m_mosq), POLLIN, 0};
    // A poll with no wait that reads nothing; the bytes stay for the next Service.
    return p.fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void MqttSession::Reconnect(const std::string& why) {
    std::cerr << m_s.log_name << ": " << why << "\n";
    if (m_socket) mosquitto_disconnect(m_mosq);
    m_socket = false;
    m_connected = false;
    // Makes the next Service connect at once. Lost is not used here, so the retry wait does not
    // grow for a deliberate reconnect.
    m_next_try_s = 0;
}

bool MqttSession::PublishAndFlush(const std::string& topic, const std::string& payload, int qos,
                                  bool retain, double timeout_s) {
    if (!m_connected) return false;
    int mid = 0;
    if (mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain) != MOSQ_ERR_SUCCESS)
        return false;
    // Service runs in slices of 10 ms, so the deadline and the answer are checked often, and the
    // session's other callbacks may run before this returns. A lost connection ends the wait
    // early.
    const double end = Seconds() + timeout_s;
    while (m_connected && m_last_acked_mid != mid && Seconds() < end) Service(10);
    return m_last_acked_mid == mid;
}

void MqttSession::Disconnect() {
    if (m_socket) {
        mosquitto_disconnect(m_mosq);
        // Sends the DISCONNECT, after which the broker drops the will.
        mosquitto_loop(m_mosq, 10, 1);
    }
    // Only closes the current connection: a later Service would connect again once the retry time
    // has passed, so the caller stops calling it.
    m_socket = false;
    m_connected = false;
}
