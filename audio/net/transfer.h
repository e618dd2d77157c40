#pragma once

// What every libcurl transfer of the library shares, the network thread's
// stream and the HLS fetches alike: the limits it runs with, the
// certificates it trusts, and the words for its faults.

#include <chrono>
#include <string>

#include <curl/curl.h>

namespace audio {

// A transfer follows this many redirects at most, and gives up a connection
// not made within kConnectTimeout.
inline constexpr long kMaxRedirects = 5;
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

// The BASS_ERROR_* code of a transfer that ended with `code`.
int ErrorOf(CURLcode code);

// The host name of `url` ("" when it has none), as BASS_ErrorGetText
// names it.
std::string HostOf(const std::string &url);

// What a transfer that ended with `code` says of its fault.
struct TransferFault {
    CURLcode code = CURLE_OK;
    long os_errno = 0; // the connect call's errno
    // The TLS library's verdict on the server's certificate chain
    // (OpenSSL's X509_V_* code); 0 when it found no fault.
    long verify_result = 0;
};
TransferFault FaultOf(CURL *easy, CURLcode code);

// BASS_ErrorGetText's line for a transfer that failed before any answer
// came. "" when the code says all. A certificate that was refused says so,
// and why: "Certificate of HOST refused: expired".
std::string FailureText(const TransferFault &fault, const std::string &host);

// Verifies servers against the system's certificate store, or against the
// file or folder a user names in SSL_CERT_FILE or SSL_CERT_DIR, as OpenSSL's
// own tools do (an authority of one's own: a company's, a test's).
void UseTrustStore(CURL *easy);

} // namespace audio
