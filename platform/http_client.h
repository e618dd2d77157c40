#pragma once

// A small HTTP client on libcurl for the update check and the station
// directory: GET over HTTP/1.1 with fixed request headers, no proxy, cookies
// kept for the life of the client and sent back, redirects not followed,
// certificates verified. Only a 2xx reply yields a body, taken byte for byte;
// everything else throws platform::HttpFailure with the client's message.
// Get blocks the calling thread; one thread at a time may call it, and any
// thread may call Abort.

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QString>

#include "platform/error.h"

namespace platform {

// Why a request failed, for callers that word failures themselves.
enum class HttpFailureKind {
    Connect,  // no connection: refused, unreachable, name not found
    Timeout,  // a bound in time ran out
    Status,   // the server answered, but not with 2xx; the message is its status line
    TooLarge, // the body was longer than the caller takes
    Aborted,  // Abort ended it
    Other,    // TLS, a broken transfer, ...
};

class HttpFailure : public Error {
public:
    HttpFailure(HttpFailureKind kind, const QString &message) : Error(message), kind_(kind) {}
    HttpFailureKind kind() const { return kind_; }

private:
    HttpFailureKind kind_;
};

// The request headers a client sends with every request.
struct HttpHeaders {
    QByteArray userAgent;
    QByteArray accept;
    QByteArray contentType; // none when empty
};

class HttpClient {
public:
    // The update check's headers.
    HttpClient();
    explicit HttpClient(const HttpHeaders &headers);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // The body of `url` (http or https), at most its first `maxBody_bytes`:
    // the transfer stops there and the rest is never read, which is no
    // failure. Waits at most `timeout` for the whole exchange. Throws
    // platform::Error on any failure, also when Abort ends the transfer.
    QByteArray Get(const QString &url, std::chrono::milliseconds timeout, qsizetype maxBody_bytes);

    // The whole body of `url`, or a failure: a body longer than
    // `maxBody_bytes` is refused (TooLarge) once it is announced or once
    // that much has come, never read whole into memory. The connection must
    // stand within `connectTimeout`, the whole exchange within `timeout`.
    QByteArray GetWhole(const QString &url, std::chrono::milliseconds connectTimeout,
                        std::chrono::milliseconds timeout, qsizetype maxBody_bytes);

    // From any thread: ends a Get in progress at once (it throws) and makes
    // every later Get throw without connecting. For the owner that goes away
    // while another thread waits in Get.
    void Abort();
    // Whether a Get ended because of Abort.
    bool Aborted() const;

private:
    struct Handle;
    QByteArray fetch(const QString &url, std::chrono::milliseconds connectTimeout,
                     std::chrono::milliseconds timeout, qsizetype maxBody_bytes, bool whole);

    std::unique_ptr<Handle> handle_;
};

} // namespace platform
