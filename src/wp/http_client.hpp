#pragma once
// The one HTTP client of the application (libcurl behind it; curl.h stays in http_client.cpp).
//
// Every request carries the User-Agent "Ambrel Companion/0.1.0" and "Accept: */*", follows at
// most 10 redirects, fetches only http and https addresses (a redirect to anything else fails)
// and verifies TLS with the platform's certificates. Basic credentials are sent with the first
// request; after a redirect they go on only to the same scheme, host and port, or from http to
// https on the same host with both default ports (a site that forces https). Once dropped they
// stay dropped for the rest of the chain.
//
// A GET follows a redirect as a GET. A request that changes WordPress (POST, PATCH, DELETE)
// follows a redirect only where the credentials may go, and then as itself: the same method
// and the whole body, for 301, 302 and 303 as for 307 and 308. A redirect of a change to any
// other address is not followed: that redirect is the answer, `not_sent_to` names the address,
// and nothing is sent there.
//
// There is no total time-out, so a large transfer on a slow link finishes; but while bytes are
// due (the request going out, or an answer that has begun) a connection that moves less than
// 1 byte a second for the stall window (60 s) fails. Between the last byte of the request and
// the first byte of the answer WordPress works, and may take the answer wait (10 minutes).
// Every socket has TCP keepalive, so a dead peer ends the request instead of holding it for
// ever.
//
// Only a 2xx answer's body is read whole (into its sink). A failed answer's body is read up to
// its first 8 KiB, enough for its message; a followed redirect's body is not kept, and no more
// than 8 KiB of it is read past.
//
// A request that changes WordPress (anything but GET) always opens a fresh connection: a kept
// connection that the server closed while idle would otherwise make the transport send it a
// second time. Its lost answer is a failure ("error sending request ...") and is never retried.
// The client is safe to use from several threads at once: idle connections, DNS answers and
// TLS sessions are kept and reused across requests.
//
// Failures carry the client's phrases: "builder error", "error sending request",
// "error following redirect", "request or response body error", "error decoding response
// body", "connection stalled (less than 1 byte a second for {n} seconds)", "WordPress did not
// answer in time (no answer {n} minutes after the request was sent)", followed by
// " for url ({url})" when the address is known.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/result.hpp"

namespace ambrel::wp {

inline constexpr const char* kUserAgent = "Ambrel Companion/0.1.0";

struct FileForm;

struct BasicAuth {
    std::string user;
    std::string password;
};

struct Request {
    std::string method = "GET";   // GET, POST, PATCH, DELETE
    std::string url;
    const BasicAuth* auth = nullptr;
    // A body of its own (e.g. JSON) with its content type; empty for none.
    std::string content_type;
    std::string body;
    // Or the multipart form of a file (read from disk while sending).
    const FileForm* form = nullptr;
};

// A whole answer: its status, the address that answered (after redirects) and its body.
// `without_credentials` lists, in order, the addresses that a request with credentials went on
// to without them (after a redirect to another origin); it is empty when none were left behind.
// `not_sent_to` is the address that a change's redirect named and the change did not go on to
// (another origin): the answer is then that redirect, and WordPress stored nothing of the change.
struct Response {
    long status = 0;
    std::string url;
    std::string body;
    std::vector<std::string> without_credentials;
    std::string not_sent_to;
};

// An answer whose 2xx body went to a sink. `body` holds the first 8 KiB of the body of any
// other status when the caller asked for it.
struct StreamedResponse {
    long status = 0;
    std::string url;
    std::string body;
    std::vector<std::string> without_credentials;
    std::string not_sent_to;
};

// Receives the body of a 2xx answer chunk by chunk; a failure stops the transfer and becomes
// the request's failure text unchanged.
using BodySink = std::function<Status(std::string_view chunk)>;

enum class OtherBody { read, skip };

struct ClientOptions {
    // While bytes are due (the request going out, an answer that began), a transfer that moves
    // less than 1 byte a second for this long fails as stalled; setting up a connection may
    // take this long.
    std::chrono::seconds stall_window{60};
    // How long WordPress may work between the last byte of the request and the first byte of
    // its answer.
    std::chrono::seconds answer_wait{600};
    // Certificates trusted in place of the platform's (a PEM file); empty for the platform's.
    std::string ca_file;
    // Where a host and port connect instead, as "HOST:PORT:ADDRESS:PORT" (for example a test
    // that serves "localhost:443" from a port of its own).
    std::vector<std::string> connect_to;
};

class HttpClient {
public:
    static Result<std::unique_ptr<HttpClient>> create(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const std::string& user_agent() const;

    // Sends one request and reads the whole 2xx answer (of any other, its first 8 KiB).
    Result<Response> send(const Request& request);

    // Sends one request; a 2xx body goes to `sink` as it arrives, the first 8 KiB of the body
    // of any other status are read into `body` (OtherBody::read), or none of it
    // (OtherBody::skip).
    Result<StreamedResponse> send_streaming(const Request& request, const BodySink& sink,
                                            OtherBody other = OtherBody::read);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether Basic credentials sent to `from` go on to `to` after a redirect: the same scheme,
// host and port, or http to https on the same host with both ports their scheme's default.
// Both are addresses as normalize_url writes them.
bool credentials_follow_redirect(std::string_view from, std::string_view to);

// The address as the client reads it (WHATWG-style clean-up, escaping, normalisation), or
// "builder error" when it is not a valid http or https URL.
Result<std::string> normalize_url(std::string_view url);

} // namespace ambrel::wp
