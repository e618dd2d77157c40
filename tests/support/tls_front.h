#pragma once

// TLS for the loopback servers, made at test time: a certificate authority
// of the test's own that issues server certificates (for another name, or
// expired, when a test wants the client to refuse one), and a TLS front that
// accepts on 127.0.0.1 with such a certificate and passes the bytes both ways
// to a plain loopback server. Point the client at CaFile() as a user points
// OpenSSL at a CA file (SSL_CERT_FILE). Never reaches beyond loopback.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TestAuthority {
public:
    // Makes the authority's key and certificate in a folder of its own,
    // removed with it.
    TestAuthority();
    ~TestAuthority();

    TestAuthority(const TestAuthority &) = delete;
    TestAuthority &operator=(const TestAuthority &) = delete;

    // The authority's certificate, PEM.
    const std::string &CaFile() const { return caFile_; }

    struct Issued {
        std::string cert_file; // PEM
        std::string key_file;  // PEM
    };
    // A server certificate named `stem` for `names` (each an IP address, or
    // else a DNS name), valid from `from_s` to `until_s` seconds from now.
    Issued Issue(const std::string &stem, const std::vector<std::string> &names, long from_s,
                 long until_s);

private:
    struct Keys;
    std::string folder_;
    std::string caFile_;
    std::unique_ptr<Keys> keys_;
    long serial_ = 1;
};

class TlsFront {
public:
    // Accepts TLS connections with `certificate` and forwards each to
    // 127.0.0.1:`upstream_port`.
    TlsFront(uint16_t upstream_port, const TestAuthority::Issued &certificate);
    ~TlsFront();

    TlsFront(const TlsFront &) = delete;
    TlsFront &operator=(const TlsFront &) = delete;

    uint16_t Port() const { return port_; }
    // https://127.0.0.1:PORT`path`
    std::string Url(const std::string &path) const;

private:
    struct Context;
    void acceptLoop();
    void serve(int client);

    const uint16_t upstreamPort_;
    std::unique_ptr<Context> context_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace testsupport
