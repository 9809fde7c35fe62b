#include "BridgeTls.h"

#include <openssl/x509_vfy.h>

TlsFailure ExplainTlsFailure(long verify_result, const std::string& verify_text,
                             const std::string& library_error, const std::string& host,
                             const std::string& ca_file) {
    TlsFailure f;
    switch (verify_result) {
        case X509_V_OK:
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            f.cause = "TLS: the broker's certificate does not name " + host +
                      " (name mismatch): give --broker a name that the certificate holds";
            f.retry = false;
            return f;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            f.cause = "TLS: the broker's certificate is not signed by the CA in " + ca_file +
                      " (unknown CA): give --tls-ca the CA that signed it";
            f.retry = false;
            return f;
        // A robot without a battery-backed clock boots in the past until its clock is set, and
        // an expired certificate may be renewed on the broker: both may pass a later try.
        case X509_V_ERR_CERT_NOT_YET_VALID:
            f.cause =
                "TLS: the broker's certificate is not valid yet by this machine's clock (is "
                "the clock set?)";
            return f;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            f.cause = "TLS: the broker's certificate has expired";
            return f;
        default:
            f.cause = "TLS: the broker's certificate cannot be verified: " + verify_text;
            f.retry = false;
            return f;
    }
    // No certificate was checked: the handshake itself failed. A plain MQTT listener answers a
    // TLS hello with bytes that are no TLS record, or closes the connection.
    static const char* const not_tls[] = {"wrong version number", "packet length too long",
                                          "unexpected eof", "record layer failure", "http request"};
    for (const char* s : not_tls) {
        if (library_error.find(s) != std::string::npos) {
            f.cause =
                "TLS: the broker does not speak TLS on this port (its plain MQTT port?): give "
                "--broker its TLS port";
            return f;
        }
    }
    f.cause = "TLS: the handshake with the broker failed" +
              (library_error.empty() ? std::string() : ": " + library_error.substr(0, 200));
    return f;
}
