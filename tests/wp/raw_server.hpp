#pragma once
// A one-shot HTTP server on 127.0.0.1 that keeps the exact bytes of the one request it gets
// and answers with a fixed response: for checking what the client puts on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace ambrel::wp::testing {

class RawServer {
public:
    explicit RawServer(std::string answer) : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The request head (up to and with the blank line) and its body; complete once the
    // client's call has returned.
    const std::string& head() const { return head_; }
    const std::string& body() const { return body_; }

private:
    void serve()
    {
        int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0)
            return;
        std::string data;
        char buffer[65536];
        std::size_t head_end = std::string::npos;
        std::size_t wanted = 0;
        for (;;) {
            if (head_end == std::string::npos) {
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    head_end += 4;
                    std::string head = data.substr(0, head_end);
                    std::size_t at = head.find("Content-Length: ");
                    wanted = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
                }
            }
            if (head_end != std::string::npos && data.size() >= head_end + wanted)
                break;
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        if (head_end != std::string::npos) {
            head_ = data.substr(0, head_end);
            body_ = data.substr(head_end);
        }
        ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string head_;
    std::string body_;
};

} // namespace ambrel::wp::testing
