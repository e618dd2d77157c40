#pragma once

// A small HTTP client on libcurl for the update check: GET over HTTP/1.1
// with fixed request headers, no proxy, cookies kept for the life of the
// client and sent back, redirects not followed. Only a 2xx reply yields a
// body, taken byte for byte; everything else throws platform::Error with the
// client's message. Get blocks the calling thread; one thread at a time may
// call it, and any thread may call Abort.

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QString>

namespace platform {

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // The body of `url` (http or https), at most its first `maxBody_bytes`:
    // the transfer stops there and the rest is never read, which is no
    // failure. Waits at most `timeout` for the whole exchange. Throws
    // platform::Error on any failure, also when Abort ends the transfer.
    QByteArray Get(const QString &url, std::chrono::milliseconds timeout, qsizetype maxBody_bytes);

    // From any thread: ends a Get in progress at once (it throws) and makes
    // every later Get throw without connecting. For the owner that goes away
    // while another thread waits in Get.
    void Abort();
    // Whether a Get ended because of Abort.
    bool Aborted() const;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

} // namespace platform
