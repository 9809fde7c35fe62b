// What a failed TLS handshake with the broker means to the user, and whether trying again can
// help: a certificate that does not chain to the CA given or does not name the host never will.
#ifndef BRIDGETLS_H
#define BRIDGETLS_H

#include <string>

struct TlsFailure {
    std::string cause;  // a short sentence that names the fault and its remedy
    bool retry = true;  // false: the same certificate will fail the same way
};

// `verify_result`: the certificate check's result (X509_V_OK, X509_V_ERR_...), `verify_text`
// its words; `library_error`: the error lines the client library logged during the attempt,
// if any; `host` and `ca_file` as given on the command line.
TlsFailure ExplainTlsFailure(long verify_result, const std::string& verify_text,
                             const std::string& library_error, const std::string& host,
                             const std::string& ca_file);

#endif
