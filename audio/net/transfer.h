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

// What the library's requests say they are, in their User-Agent line.
inline constexpr const char *kUserAgent = "Velotune Player/1.1";

// A transfer's callbacks: the head's lines, the body's bytes, and the
// progress call where an abort is noticed. Each is handed `self`.
struct TransferCallbacks {
    curl_write_callback head = nullptr;
    curl_write_callback body = nullptr;
    curl_xferinfo_callback progress = nullptr;
    void *self = nullptr;
};

// Sets on `easy` what every transfer shares: `url` (libcurl copies it),
// http and https only, redirects among them followed up to kMaxRedirects,
// kUserAgent, kConnectTimeout, certificates verified (UseTrustStore), no
// signals, and `callbacks`. The caller adds what its transfer needs more.
void SetUpTransfer(CURL *easy, const std::string &url, const TransferCallbacks &callbacks);

// How one turn of a transfer left it.
enum class TransferTurn {
    Running,
    Ended,  // `result` holds the transfer's own result
    Broken, // libcurl itself failed (out of memory); `result` holds CURLE_OUT_OF_MEMORY
};

// One turn of the one transfer `multi` runs: libcurl reads and writes what
// it can, then says whether the transfer ended. The caller waits
// (curl_multi_poll) between turns.
TransferTurn TakeTurn(CURLM *multi, CURLcode &result);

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
