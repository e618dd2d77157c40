/*
 * Makes a throwaway certificate authority and a TLS terminator for tests. TestAuthority creates a
 * P-256 key and a self-signed CA certificate in a temporary folder and writes the certificate to
 * ca.pem. Its Issue signs server certificates with that key and writes each certificate and key as
 * PEM files. TlsFront loads one issued pair, listens on a loopback port the kernel picks, and
 * gives every accepted client a thread that completes the handshake, connects to the upstream port
 * on loopback and copies bytes both ways. A shared stopping_ flag, checked after each 100 ms poll,
 * lets the destructor join the acceptor and every connection thread.
 */
#include "tests/support/tls_front.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Each poll waits at most this long, which bounds how long a loop takes to see stopping_.
constexpr int kPollMs = 100;

// Deleters so unique_ptr frees each OpenSSL object with its own free call.
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct ContextFree {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Any failed setup step throws, named in the message.
void check(bool ok, const char *what) {
    if (!ok)
        throw std::runtime_error(std::string("test TLS: ") + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// The context names both issuer and subject so that values such as "hash" and "keyid" can be
// computed from their keys. X509_add_ext stores a copy, so the extension made here is freed.
void addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`; self-signed when `issuer` is
// null.
Cert newCert(EVP_PKEY *key, const std::string &common_name, X509 *issuer, EVP_PKEY *issuer_key,
             long serial, long from_s, long until_s) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Version field 2 means X.509 v3, which the extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity is given in seconds from now: -3600 starts an hour ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), until_s);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1,
                               0);
    X509 *signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Self-signed gives a CA that may sign certificates; issued gives a TLS server leaf whose
    // authority key id points at the issuer's subject key id.
    if (issuer == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // Signed by the issuer's key, or by the certificate's own key when self-signed.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
          "signature");
    return cert;
}

// The file is closed whether or not the write succeeded, and either failure throws.
template <typename Write> void writePem(const std::string &path, Write write) {
    FILE *file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "file");
    const bool written = write(file);
    check(std::fclose(file) == 0 && written, "file");
}

// Only IPv4 dotted text counts as an address; anything else, IPv6 included, goes in as a DNS name.
bool isAddress(const std::string &name) {
    in_addr address{};
    return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

} // namespace

struct TestAuthority::Keys {
    Key key;
    Cert cert;
};

// Each certificate takes serial_ and increments it, so serials differ within one authority. The CA
// is valid from an hour ago for a day; only its certificate goes to disk, and its key stays in
// memory.
TestAuthority::TestAuthority() : keys_(std::make_unique<Keys>()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velotune-ca-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "folder");
    folder_ = pattern;
    keys_->key = newKey();
    keys_->cert = newCert(keys_->key.get(), "Velotune Test Authority", nullptr, nullptr, serial_++,
                          -3600, 24 * 3600);
    caFile_ = folder_ + "/ca.pem";
    writePem(caFile_, [&](FILE *f) { return PEM_write_X509(f, keys_->cert.get()) == 1; });
}

TestAuthority::~TestAuthority() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

TestAuthority::Issued TestAuthority::Issue(const std::string &stem,
                                           const std::vector<std::string> &names, long from_s,
                                           long until_s) {
    // The common name is the first name, or the stem when names is empty.
    const Key key = newKey();
    Cert cert = newCert(key.get(), names.empty() ? stem : names.front(), keys_->cert.get(),
                        keys_->key.get(), serial_++, from_s, until_s);
    std::string alternatives;
    for (const std::string &name : names)
        alternatives += (alternatives.empty() ? "" : ",") +
                        std::string(isAddress(name) ? "IP:" : "DNS:") + name;
    if (!alternatives.empty()) {
        // The names go in before the signature: sign again with them.
        addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, alternatives);
        check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signature");
    }
    // Files go in the authority's folder under `stem`, so a repeated stem overwrites; the key is
    // written unencrypted.
    Issued issued{folder_ + "/" + stem + ".pem", folder_ + "/" + stem + "-key.pem"};
    writePem(issued.cert_file, [&](FILE *f) { return PEM_write_X509(f, cert.get()) == 1; });
    writePem(issued.key_file, [&](FILE *f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return issued;
}

struct TlsFront::Context {
    std::unique_ptr<SSL_CTX, ContextFree> ssl;
};

TlsFront::TlsFront(uint16_t upstream_port, const TestAuthority::Issued &certificate)
    : upstreamPort_(upstream_port), context_(std::make_unique<Context>()) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that went
    // away must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    context_->ssl.reset(SSL_CTX_new(TLS_server_method()));
    check(context_->ssl != nullptr, "context");
    check(SSL_CTX_use_certificate_file(context_->ssl.get(), certificate.cert_file.c_str(),
                                       SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(context_->ssl.get(), certificate.key_file.c_str(),
                                          SSL_FILETYPE_PEM) == 1,
          "server certificate");
    // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the chosen port
    // back into the same struct. The backlog is 16.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener_ >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    check(::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              ::listen(listener_, 16) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0,
          "listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
    // The acceptor is joined first, so no thread joins connections_ while they are being joined;
    // each connection thread sees stopping_ within one poll and returns.
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (std::thread &connection : connections_)
        connection.join();
}

std::string TlsFront::Url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsFront::acceptLoop() {
    while (!stopping_.load()) {
        pollfd listening{listener_, POLLIN, 0};
        if (::poll(&listening, 1, kPollMs) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard lock(mutex_);
        // Each client gets its own thread, which closes the socket after serve returns on any
        // path.
        connections_.emplace_back([this, client] {
            serve(client);
            ::close(client);
        });
    }
}

void TlsFront::serve(int client) {
    // The handshake blocks, bounded; the forwarding polls so that it ends
    // when the front stops.
    const timeval handshakeLimit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &handshakeLimit, sizeof handshakeLimit);
    // SO_RCVTIMEO makes the blocking reads inside SSL_accept give up after 5 s instead of waiting
    // forever on a silent client.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_->ssl.get()));
    if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error(); // a client that refused the certificate
        return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(upstreamPort_);
    // If upstream cannot be reached, the client is dropped right after the handshake, with no
    // data.
    if (upstream < 0 ||
        ::connect(upstream, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (upstream >= 0)
            ::close(upstream);
        return;
    }
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    // The client socket is now non-blocking, so SSL_read and SSL_write return WANT_READ or
    // WANT_WRITE instead of waiting; upstream stays blocking and is read only after poll reports
    // it. This helper loops over partial sends, and MSG_NOSIGNAL keeps a closed upstream from
    // raising SIGPIPE.
    const auto sendUpstream = [&](const char *data, int size) {
        while (size > 0) {
            const ssize_t n = ::send(upstream, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<int>(n);
        }
        return true;
    };
    // Returns true only when every byte went out. stopping_ or an error other than WANT_WRITE cuts
    // it short, and each WANT_WRITE waits up to 100 ms for room.
    const auto sendClient = [&](const char *data, int size) {
        while (size > 0 && !stopping_.load()) {
            const int n = SSL_write(ssl.get(), data, size);
            if (n > 0) {
                data += n;
                size -= n;
                continue;
            }
            if (SSL_get_error(ssl.get(), n) != SSL_ERROR_WANT_WRITE)
                return false;
            pollfd writable{client, POLLOUT, 0};
            ::poll(&writable, 1, kPollMs);
        }
        return size == 0;
    };
    std::array<char, 16 * 1024> buffer{};
    bool open = true;
    while (open && !stopping_.load()) {
        std::array<pollfd, 2> ends{pollfd{client, POLLIN, 0}, pollfd{upstream, POLLIN, 0}};
        // Bytes OpenSSL has already decrypted do not show on the socket, so poll is skipped while
        // any are pending; ends[1].revents then stays 0 and upstream is read in a later round.
        if (SSL_pending(ssl.get()) == 0)
            ::poll(ends.data(), ends.size(), kPollMs);
        // Drains SSL_read until it wants more input; any other result, such as the client's
        // close_notify or an error, ends the connection.
        for (;;) {
            const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0) {
                open = sendUpstream(buffer.data(), n);
                if (!open)
                    break;
                continue;
            }
            open = SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ;
            break;
        }
        // Hangup and error flags also lead to recv, and a result of 0 or less ends the loop.
        if (open && (ends[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(upstream, buffer.data(), buffer.size(), 0);
            open = n > 0 && sendClient(buffer.data(), static_cast<int>(n));
        }
    }
    // Clears errors the loop left and sends close_notify; the thread that called serve closes the
    // client socket.
    ERR_clear_error();
    SSL_shutdown(ssl.get());
    ::close(upstream);
}

} // namespace testsupport
