// One client connection to the broker on top of the Mosquitto client library, driven from
// the caller's loop: it connects, and after any loss connects again, with a growing wait
// between tries (BRIDGE_RETRY_MAX_S at most), and says so once per outage. MQTT 5 with a clean
// start and a session that ends with the connection: the broker keeps nothing for this client
// between two connections, so nothing queued during an outage is ever delivered.
#ifndef MQTTSESSION_H
#define MQTTSESSION_H

#include <cstdint>
#include <functional>
#include <string>

struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;
struct x509_store_ctx_st;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

struct MqttSettings {
    std::string host = "localhost";
    int port = 1883;
    std::string client_id;
    std::string tls_ca, tls_cert, tls_key;
    std::string username, password;
    std::string will_topic, will_payload;  // retained, QoS 1; none when the topic is empty
    std::string log_name = "l0bridge";
};

// What MQTT 5 says of a received message beyond the library's record.
struct MqttReceived {
    bool has_expiry = false;
    uint32_t expiry_s = 0;  // what was left of its expiry interval when the broker sent it
};

// The password from `file` (its first line), else from L0BRIDGE_PASSWORD; empty when neither.
bool ReadPassword(const std::string& file, std::string& password, std::string& err);

class MqttSession {
public:
    MqttSession();
    ~MqttSession();
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // Creates the client with its will, TLS and credentials. false with `err`.
    bool Setup(const MqttSettings& s, std::string& err);

    // Connects when due, and serves the connection for at most `timeout_ms`.
    void Service(int timeout_ms);

    // The same in parts, for a caller that polls more than the connection: connects when due;
    // the socket to poll (-1 while there is none) and its events; when the next connect is
    // due (MonotonicNs, 0 while connected); and the service after the poll, with what it found
    // on the socket.
    void ConnectIfDue();
    int PollFd() const;
    short PollEvents() const;
    int64_t NextTryNs() const;
    void Handle(short revents);
    bool Connected() const { return m_connected; }
    // The broker's certificate cannot verify: the session has given up, for good.
    bool GaveUp() const { return m_gave_up; }

    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 int* mid = nullptr);
    // `options`: MQTT_SUB_OPT_ flags.
    bool Subscribe(const std::string& topic, int qos, int options = 0);
    // Whether bytes from the broker wait in the socket, unread.
    bool InputPending() const;
    // Drops the connection and makes a new one, with `why` said once.
    void Reconnect(const std::string& why);
    // Publishes and serves the connection until the broker has it, for at most `timeout_s`.
    bool PublishAndFlush(const std::string& topic, const std::string& payload, int qos, bool retain,
                         double timeout_s);
    void Disconnect();

    // Called from Service, on this thread.
    std::function<void()> on_connected;
    std::function<void(const mosquitto_message&, const MqttReceived&)> on_message;
    // The broker's answer to a QoS 1 publish: an MQTT 5 reason code, 128 and up a refusal.
    std::function<void(int mid, int reason)> on_published;

private:
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mosquitto_property* props);
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
    static void OnLog(mosquitto*, void* self, int level, const char* text);
    static int OnVerify(int ok, x509_store_ctx_st* store);
    bool MakeTlsContext(std::string& err);
    void Lost(const std::string& why);
    // Why the handshake of a connect that the library ended with MOSQ_ERR_TLS failed.
    void TlsFailed();

    MqttSettings m_s;
    mosquitto* m_mosq = nullptr;
    bool m_socket = false;     // a connection is open or being made
    bool m_connected = false;  // and the broker accepted it
    bool m_reported = false;   // the current outage has been reported
    bool m_ever = false;       // connected at least once
    bool m_gave_up = false;
    ssl_ctx_st* m_ssl_ctx = nullptr;
    long m_verify_error = 0;  // X509_V_OK, or the first fault the certificate check found
    std::string m_tls_error;  // the library's error lines since the last connect
    double m_backoff_s = 0;
    double m_next_try_s = 0;
    double m_next_misc_s = 0;
    int m_last_acked_mid = -1;
};

#endif
