// One client connection to the broker on top of the Mosquitto client library, driven from
// the caller's loop: it connects, and after any loss connects again, with a growing wait
// between tries (BRIDGE_RETRY_MAX_S at most), and says so once per outage.
#ifndef MQTTSESSION_H
#define MQTTSESSION_H

#include <functional>
#include <string>

struct mosquitto;
struct mosquitto_message;

struct MqttSettings {
    std::string host = "localhost";
    int port = 1883;
    std::string client_id;
    std::string tls_ca, tls_cert, tls_key;
    std::string username, password;
    std::string will_topic, will_payload;  // retained, QoS 1; none when the topic is empty
    std::string log_name = "l0bridge";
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
    bool Connected() const { return m_connected; }

    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    bool Subscribe(const std::string& topic, int qos);
    // Publishes and serves the connection until the broker has it, for at most `timeout_s`.
    bool PublishAndFlush(const std::string& topic, const std::string& payload, int qos, bool retain,
                         double timeout_s);
    void Disconnect();

    // Called from Service, on this thread.
    std::function<void()> on_connected;
    std::function<void(const mosquitto_message&)> on_message;

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);
    static void OnPublish(mosquitto*, void* self, int mid);
    void Lost(const std::string& why);

    MqttSettings m_s;
    mosquitto* m_mosq = nullptr;
    bool m_socket = false;     // a connection is open or being made
    bool m_connected = false;  // and the broker accepted it
    bool m_reported = false;   // the current outage has been reported
    bool m_ever = false;       // connected at least once
    double m_backoff_s = 0;
    double m_next_try_s = 0;
    double m_next_misc_s = 0;
    int m_last_acked_mid = -1;
};

#endif
