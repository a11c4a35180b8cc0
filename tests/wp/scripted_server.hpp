#pragma once
// An HTTP/1.1 server on 127.0.0.1 that answers each request as a script says, over as many
// connections as the client opens: it can answer and keep the connection, close it without
// answering, or hold it without a word; stream a body far larger than memory; or stop reading
// a request's body part-way. Optionally over TLS with a certificate made on the
// spot for "localhost" and "other.test". For the transport's behaviour on kept, closed and
// stalled connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace ambrel::wp::testing {

struct SeenRequest {
    std::string method;
    std::string target;
    std::string head;
    std::string body;
    int connection = 0;  // which accepted connection carried it, from 0

    bool has_header(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

struct ScriptedReply {
    enum class Then { keep, close, stall };
    std::string bytes;  // sent as they are (may be empty)
    Then then = Then::keep;
    std::uint64_t filler = 0;  // further bytes ('x') streamed after `bytes`, never held whole
};

// A self-signed certificate for "localhost" and "other.test" and its key, the certificate also written to a PEM
// file that a client can trust.
class TestCertificate {
public:
    explicit TestCertificate(const std::filesystem::path& pem_file) : pem_file_(pem_file)
    {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert_, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert_, cert_, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,DNS:other.test"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert_, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert_, key_, EVP_sha256());
        FILE* file = std::fopen(pem_file_.c_str(), "w");
        PEM_write_X509(file, cert_);
        std::fclose(file);
    }
    ~TestCertificate()
    {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    const std::filesystem::path& pem_file() const { return pem_file_; }
    X509* cert() const { return cert_; }
    EVP_PKEY* key() const { return key_; }

private:
    std::filesystem::path pem_file_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

class ScriptedServer {
public:
    using Script = std::function<ScriptedReply(const SeenRequest&)>;

    explicit ScriptedServer(Script script, const TestCertificate* tls = nullptr) : script_(std::move(script))
    {
        if (tls) {
            tls_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(tls_, tls->cert());
            SSL_CTX_use_PrivateKey(tls_, tls->key());
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }

    ~ScriptedServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : connections_)
            thread.join();
        for (int fd : open_)
            ::close(fd);
        ::close(listener_);
        SSL_CTX_free(tls_);
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<SeenRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Bytes of answers the client took, over all connections.
    std::uint64_t bytes_sent() const { return sent_; }

    // Once this many bytes of a request body arrived, no more are read: the request is seen
    // with what came, and the connection stays silent, reading nothing, until the server stops.
    void stop_reading_after(std::size_t bytes) { body_limit_ = bytes; }

private:
    void accept_all()
    {
        for (int index = 0;; ++index) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0 || stopping_) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    void serve(int fd, int index)
    {
        struct Hangup {  // the client sees the end of the connection however serving ends
            int fd;
            ~Hangup() { ::shutdown(fd, SHUT_RDWR); }
        } hangup{fd};
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
        }
        auto receive = [&](char* buffer, int size) -> int {
            return ssl ? SSL_read(ssl, buffer, size) : static_cast<int>(::recv(fd, buffer, size, 0));
        };
        std::string data;
        char buffer[65536];
        for (bool open = true; open;) {
            // One request: the head, then as many body bytes as Content-Length says.
            std::size_t head_end = std::string::npos;
            while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
                int got = receive(buffer, sizeof buffer);
                if (got <= 0)
                    return finish(ssl);
                data.append(buffer, static_cast<std::size_t>(got));
            }
            SeenRequest request;
            request.head = data.substr(0, head_end + 4);
            request.connection = index;
            request.method = request.head.substr(0, request.head.find(' '));
            std::size_t target = request.method.size() + 1;
            request.target = request.head.substr(target, request.head.find(' ', target) - target);
            std::size_t length_at = request.head.find("Content-Length: ");
            std::size_t wanted = length_at == std::string::npos ? 0 : std::stoull(request.head.substr(length_at + 16));
            const std::size_t limit = body_limit_;
            while (data.size() < head_end + 4 + wanted) {
                if (data.size() - (head_end + 4) >= limit) {
                    request.body = data.substr(head_end + 4);
                    std::lock_guard lock(mutex_);
                    seen_.push_back(request);
                    break;
                }
                int got = receive(buffer, sizeof buffer);
                if (got <= 0)
                    return finish(ssl);
                data.append(buffer, static_cast<std::size_t>(got));
            }
            if (data.size() < head_end + 4 + wanted) {  // stopped reading part-way
                while (!stopping_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return finish(ssl);
            }
            request.body = data.substr(head_end + 4, wanted);
            data.erase(0, head_end + 4 + wanted);
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(request);
            }
            ScriptedReply reply = script_(request);
            auto send_all = [&](const char* bytes, std::size_t size) {
                for (std::size_t sent = 0; sent < size;) {
                    int wrote = ssl ? SSL_write(ssl, bytes + sent, static_cast<int>(size - sent))
                                    : static_cast<int>(::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL));
                    if (wrote <= 0)
                        return false;
                    sent += static_cast<std::size_t>(wrote);
                    sent_ += static_cast<std::uint64_t>(wrote);
                }
                return true;
            };
            if (!send_all(reply.bytes.data(), reply.bytes.size()))
                return finish(ssl);
            if (reply.filler > 0) {
                std::fill(std::begin(buffer), std::end(buffer), 'x');
                for (std::uint64_t left = reply.filler; left > 0;) {
                    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
                    if (!send_all(buffer, chunk))
                        return finish(ssl);  // the client stopped reading and hung up
                    left -= chunk;
                }
            }
            if (reply.then == ScriptedReply::Then::close)
                open = false;
            else if (reply.then == ScriptedReply::Then::stall)
                while (receive(buffer, sizeof buffer) > 0) {  // silent until the client gives up
                }
        }
        finish(ssl);
    }

    void finish(SSL* ssl) { SSL_free(ssl); }

    Script script_;
    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<std::size_t> body_limit_ = SIZE_MAX;
    std::atomic<std::uint64_t> sent_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> open_;  // closed when the server stops
    std::vector<std::thread> connections_;
    std::vector<SeenRequest> seen_;
};

// A whole HTTP/1.1 answer with a body and a Content-Length; the connection stays open.
inline std::string http_answer(const std::string& status_line, const std::string& body,
                               const std::string& headers = "Content-Type: application/json\r\n")
{
    return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

} // namespace ambrel::wp::testing
