/*
 * Gives every libcurl transfer the same setup and puts its failures into words. SetUpTransfer
 * configures an easy handle, and TakeTurn drives it one turn at a time through a multi handle.
 * Once the transfer has ended, FaultOf collects the details from which ErrorOf gives a BASS error
 * code and FailureText gives a line naming the host that HostOf takes from the address.
 */
#include "audio/net/transfer.h"

#include <cerrno>
#include <cstdlib>

#include "audio/audio.h"

namespace audio {

namespace {

// These are the TLS-side failures among curl's codes, which get the general secure-connection
// line; FailureText tests a refused verification before calling this, so that code keeps its more
// specific text.
bool isTlsFailure(CURLcode code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// Why the certificate was refused, as ": expired", from OpenSSL's verdict
// on the chain. curl checks the name itself, after a chain OpenSSL found
// sound, and leaves the verdict at X509_V_ERR_UNSPECIFIED when it fails.
std::string refusalReason(long verify_result) {
    switch (verify_result) {
    case 1:  // X509_V_ERR_UNSPECIFIED
    case 62: // X509_V_ERR_HOSTNAME_MISMATCH
    case 64: // X509_V_ERR_IP_ADDRESS_MISMATCH
        return ": made out to another name";
    case 9: // X509_V_ERR_CERT_NOT_YET_VALID
        return ": not valid yet";
    case 10: // X509_V_ERR_CERT_HAS_EXPIRED
        return ": expired";
    case 2:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 18: // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19: // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20: // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21: // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
        return ": unknown authority";
    // A verdict not listed adds nothing, so the line ends with just "refused".
    default:
        return {};
    }
}

} // namespace

// Protocol and answer faults count as HTTP errors. Any code not listed, including name resolution
// and connect failures, counts as a connect error, and FailureText's last check relies on that.
int ErrorOf(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_GOT_NOTHING:
        return BASS_ERROR_HTTP;
    case CURLE_URL_MALFORMAT:
        return BASS_ERROR_URL;
    case CURLE_OPERATION_TIMEDOUT:
        return BASS_ERROR_TIMEOUT;
    case CURLE_OUT_OF_MEMORY:
        return BASS_ERROR_MEMORY;
    default:
        return BASS_ERROR_CONNECT;
    }
}

// Both values are read from the handle the transfer ran on, so this is called with that same
// handle after the transfer has ended.
TransferFault FaultOf(CURL *easy, CURLcode code) {
    TransferFault fault;
    fault.code = code;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &fault.os_errno);
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &fault.verify_result);
    return fault;
}

// The checks run from most to least specific. A timeout is matched here before the connect class
// can claim it, and codes that ErrorOf puts in another class, such as an HTTP or URL fault, return
// "".
std::string FailureText(const TransferFault &fault, const std::string &host) {
    const CURLcode code = fault.code;
    if (code == CURLE_COULDNT_RESOLVE_HOST)
        return "Unknown host " + host;
    if (code == CURLE_COULDNT_CONNECT && fault.os_errno == ECONNREFUSED)
        return "Connection refused";
    if (code == CURLE_OPERATION_TIMEDOUT)
        return "No answer from " + host;
    if (code == CURLE_PEER_FAILED_VERIFICATION)
        return "Certificate of " + host + " refused" + refusalReason(fault.verify_result);
    if (isTlsFailure(code))
        return "Secure connection failed to " + host;
    // For example, CURLE_COULDNT_CONNECT with an errno other than ECONNREFUSED misses the refused
    // case, and ErrorOf puts it in the connect class, which gives "Cannot reach HOST".
    if (ErrorOf(code) == BASS_ERROR_CONNECT)
        return "Cannot reach " + host;
    return {};
}

void UseTrustStore(CURL *easy) {
    // Read at each connection: a user may set them for one run, and the
    // environment is not written while the program runs.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    const char *file = std::getenv("SSL_CERT_FILE");
    const char *folder = std::getenv("SSL_CERT_DIR");
    // NOLINTEND(concurrency-mt-unsafe)
    if (file != nullptr && file[0] != '\0')
        curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (folder != nullptr && folder[0] != '\0')
        curl_easy_setopt(easy, CURLOPT_CAPATH, folder);
}

void SetUpTransfer(CURL *easy, const std::string &url, const TransferCallbacks &callbacks) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The limit holds for the first request and for every redirect alike.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 also requires the certificate to be made out to the host name.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    UseTrustStore(easy);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A cancelled name lookup is left behind instead of waited for.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, callbacks.head);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, callbacks.self);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, callbacks.body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, callbacks.self);
    // Progress calls must be turned on, or the xferinfo callback, where an abort is noticed, would
    // never run.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, callbacks.progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, callbacks.self);
}

TransferTurn TakeTurn(CURLM *multi, CURLcode &result) {
    int running = 0;
    // A failure of the multi handle itself is reported as out of memory, the only result that
    // Broken carries.
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        return TransferTurn::Broken;
    }
    TransferTurn turn = TransferTurn::Running;
    int queued = 0;
    // Every queued message is drained; if more than one says done, the last one's result is kept.
    while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            result = message->data.result;
            turn = TransferTurn::Ended;
        }
    }
    return turn;
}

// The URL is parsed with libcurl's URL API; any failure, including an address it rejects, gives an
// empty host.
std::string HostOf(const std::string &url) {
    CURLU *parsed = curl_url();
    if (parsed == nullptr)
        return {};
    std::string host;
    char *part = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        curl_free(part);
    }
    curl_url_cleanup(parsed);
    return host;
}

} // namespace audio
