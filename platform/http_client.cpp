/*
 * Runs one blocking GET at a time on a single libcurl easy handle driven through a multi handle,
 * so that a wait for the network can be woken from another thread. The constructor sets the fixed
 * options once. fetch sets the per-request options and collects body and status line into a stack
 * Transfer through the callbacks. It runs the multi loop on the calling thread and turns the
 * outcome into a body or an HttpFailure. Abort sets a flag that both the progress callback and the
 * loop read, then wakes the poll; the flag is never cleared, so every later fetch throws before
 * connecting.
 */
#include "platform/http_client.h"

#include <atomic>

#include <curl/curl.h>

#include "platform/error.h"

namespace platform {

namespace {

// How long one wait for the network may last; Abort wakes it at once anyway,
// and libcurl shortens it to its own time-outs.
constexpr int kPollTimeout_ms = 1000;

// libcurl's global state, set up once for the process.
void initCurl() {
    // A static local is initialised exactly once even when several threads arrive together; a
    // failed global init is not retried.
    static const bool done = [] {
        return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    (void)done;
}

// What one Get collects; the callbacks run on the thread that called Get.
struct Transfer {
    qsizetype maxBody_bytes = 0;
    QByteArray body;
    QByteArray statusLine;
    bool full = false; // the body reached its bound and the transfer stopped there
};

// Example: bound 10, body holds 8, libcurl offers 5, so room is 2; two bytes are appended, full is
// set, and returning 0 ends the transfer with CURLE_WRITE_ERROR, which fetch then sorts out.
std::size_t appendBody(char *data, std::size_t size, std::size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    const std::size_t bytes = size * count;
    const auto offered = static_cast<qsizetype>(bytes);
    const qsizetype room = transfer->maxBody_bytes - transfer->body.size();
    if (offered <= room) {
        transfer->body.append(data, offered);
        return bytes;
    }
    // Taking less than offered makes libcurl end the transfer.
    transfer->body.append(data, room);
    transfer->full = true;
    return 0;
}

// Called once per header line; each line starting with "HTTP/" replaces the kept one, so the last
// status line seen (for instance after an interim 1xx reply) is the one reported.
std::size_t keepStatusLine(char *data, std::size_t size, std::size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    const QByteArray header(data, static_cast<qsizetype>(size * count));
    if (header.startsWith("HTTP/"))
        transfer->statusLine = header.trimmed();
    return size * count;
}

// A nonzero return makes libcurl stop the transfer with CURLE_ABORTED_BY_CALLBACK; the byte counts
// are not needed.
int abortRequested(void *abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool> *>(abort)->load() ? 1 : 0;
}

HttpFailure abortedError() {
    return {HttpFailureKind::Aborted, QStringLiteral("The transfer was aborted")};
}

// Only these codes get their own kind; CURLE_FILESIZE_EXCEEDED comes from the size limit GetWhole
// sets when the server announces a longer body.
HttpFailureKind kindOf(CURLcode result) {
    switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpFailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailureKind::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
        return HttpFailureKind::TooLarge;
    default:
        return HttpFailureKind::Other;
    }
}

} // namespace

// abort is the sticky request from Abort; aborted records that a fetch actually ended because of
// it.
struct HttpClient::Handle {
    CURL *curl = nullptr;
    // Runs the transfer so that Abort can wake the wait for the network.
    CURLM *multi = nullptr;
    curl_slist *headers = nullptr;
    std::atomic<bool> abort{false};
    std::atomic<bool> aborted{false};
    ~Handle() {
        curl_slist_free_all(headers);
        if (multi)
            curl_multi_cleanup(multi);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient()
    : HttpClient(
          HttpHeaders{"Mozilla/3.0 (compatible; Indy Library)", "text/html, */*", "text/html"}) {}

// When either handle cannot be created, no option is set and every fetch throws Other;
// CURLOPT_HTTPHEADER keeps the list pointer itself, which is why the list lives in Handle until
// destruction.
HttpClient::HttpClient(const HttpHeaders &headers) : handle_(std::make_unique<Handle>()) {
    initCurl();
    handle_->curl = curl_easy_init();
    handle_->multi = curl_multi_init();
    if (!handle_->curl || !handle_->multi)
        return;
    handle_->headers =
        curl_slist_append(handle_->headers, ("Accept: " + headers.accept).constData());
    if (!headers.contentType.isEmpty())
        handle_->headers = curl_slist_append(handle_->headers,
                                             ("Content-Type: " + headers.contentType).constData());
    CURL *curl = handle_->curl;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->headers);
    // libcurl copies the string.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, headers.userAgent.constData());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); // direct, whatever the environment says
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, ""); // cookies in memory, for this client's life
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which a blocking call on a worker thread
    // needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An aborted name lookup is left behind instead of waited for.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    // The transfer-info callback is only called while progress reporting is on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortRequested);
    // Handle is heap-owned for the client's whole life, so this address of the flag stays valid.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &handle_->abort);
}

HttpClient::~HttpClient() = default;

// The flag is stored before the wake-up, so the woken loop already sees it when it checks its
// condition.
void HttpClient::Abort() {
    handle_->abort.store(true);
    if (handle_->multi)
        curl_multi_wakeup(handle_->multi);
}

bool HttpClient::Aborted() const {
    return handle_->aborted.load();
}

QByteArray HttpClient::Get(const QString &url, std::chrono::milliseconds timeout,
                           qsizetype maxBody_bytes) {
    return fetch(url, timeout, timeout, maxBody_bytes, false);
}

QByteArray HttpClient::GetWhole(const QString &url, std::chrono::milliseconds connectTimeout,
                                std::chrono::milliseconds timeout, qsizetype maxBody_bytes) {
    return fetch(url, connectTimeout, timeout, maxBody_bytes, true);
}

QByteArray HttpClient::fetch(const QString &url, std::chrono::milliseconds connectTimeout,
                             std::chrono::milliseconds timeout, qsizetype maxBody_bytes,
                             bool whole) {
    Handle &h = *handle_;
    if (!h.curl || !h.multi)
        throw HttpFailure(HttpFailureKind::Other,
                          QStringLiteral("The HTTP client could not be created"));
    // An earlier Abort makes the call fail without touching the network.
    if (h.abort.load()) {
        h.aborted.store(true);
        throw abortedError();
    }
    Transfer transfer;
    transfer.maxBody_bytes = maxBody_bytes;
    // libcurl writes a readable failure text here; the option is reset after the loop so no
    // pointer to this stack array outlives the call.
    char message[CURL_ERROR_SIZE] = {};
    const QByteArray address = url.toUtf8();
    curl_easy_setopt(h.curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(h.curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    // A body announced longer than the bound is refused before it comes.
    curl_easy_setopt(h.curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(whole ? maxBody_bytes : 0));
    // For Get the size limit above is 0, which libcurl takes as no limit, so only appendBody
    // bounds the body.
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, keepStatusLine);
    curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, message);
    // The easy handle is removed again before any later throw, leaving the two handles apart for
    // the next fetch and for destruction.
    curl_multi_add_handle(h.multi, h.curl);
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done && !h.abort.load()) {
        int running = 0;
        // A multi failure is reported as out-of-memory, so it takes the generic failure path with
        // kind Other.
        if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        while (CURLMsg *finished = curl_multi_info_read(h.multi, &queued)) {
            if (finished->msg == CURLMSG_DONE) {
                result = finished->data.result;
                done = true;
            }
        }
        // Returns early on socket activity or on curl_multi_wakeup from Abort; libcurl may shorten
        // the one-second cap.
        if (!done)
            curl_multi_poll(h.multi, nullptr, 0, kPollTimeout_ms, nullptr);
    }
    curl_multi_remove_handle(h.multi, h.curl);
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, nullptr);
    // A transfer that completed before Abort took effect is reported by its own result, so a
    // finished 2xx body is still returned.
    if (h.abort.load() && (!done || result == CURLE_ABORTED_BY_CALLBACK)) {
        h.aborted.store(true);
        throw abortedError();
    }
    long status = 0;
    // status stays 0 when no reply arrived, which counts as refused below.
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
    const bool refused = status < 200 || status > 299;
    // Example: GetWhole with bound 100 and a 150-byte body of unannounced length gives TooLarge;
    // for Get the cut body is a success, and on a non-2xx reply the Status failure below is
    // reported instead of a write error.
    if (result == CURLE_WRITE_ERROR && transfer.full) {
        if (whole && !refused)
            throw HttpFailure(
                HttpFailureKind::TooLarge,
                QStringLiteral("The answer is longer than %1 bytes").arg(maxBody_bytes));
        result = CURLE_OK;
    }
    // The buffer's text is used when libcurl filled it, else the generic text for the code.
    if (result != CURLE_OK)
        throw HttpFailure(kindOf(result),
                          QString::fromUtf8(message[0] ? message : curl_easy_strerror(result)));
    if (refused)
        throw HttpFailure(HttpFailureKind::Status,
                          transfer.statusLine.isEmpty()
                              ? QStringLiteral("HTTP status %1").arg(status)
                              : QString::fromLatin1(transfer.statusLine));
    return transfer.body;
}

} // namespace platform
