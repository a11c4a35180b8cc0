#pragma once
// The one HTTP client of the application (libcurl behind it; curl.h stays in http_client.cpp).
//
// Every request carries the User-Agent "Ambrel Companion/0.1.0" and "Accept: */*", has no
// time-out, follows at most 10 redirects, fetches only http and https addresses (a redirect
// to anything else fails) and verifies TLS with the platform's certificates. Basic credentials
// are sent with the first request and never to another scheme, host or port after a redirect.
// The client is safe to use from several threads at once: idle connections, DNS answers and
// TLS sessions are kept and reused across requests.
//
// Failures carry the client's phrases: "builder error", "error sending request",
// "error following redirect", "request or response body error", "error decoding response
// body", followed by " for url ({url})" when the address is known.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
struct Response {
    long status = 0;
    std::string url;
    std::string body;
};

// An answer whose 2xx body went to a sink. `body` holds the body of any other status when the
// caller asked for it.
struct StreamedResponse {
    long status = 0;
    std::string url;
    std::string body;
};

// Receives the body of a 2xx answer chunk by chunk; a failure stops the transfer and becomes
// the request's failure text unchanged.
using BodySink = std::function<Status(std::string_view chunk)>;

enum class OtherBody { read, skip };

class HttpClient {
public:
    static Result<std::unique_ptr<HttpClient>> create();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const std::string& user_agent() const;

    // Sends one request and reads the whole answer.
    Result<Response> send(const Request& request);

    // Sends one request; a 2xx body goes to `sink` as it arrives, the body of any other
    // status is read into `body` (OtherBody::read) or not at all (OtherBody::skip).
    Result<StreamedResponse> send_streaming(const Request& request, const BodySink& sink,
                                            OtherBody other = OtherBody::read);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The address as the client reads it (WHATWG-style clean-up, escaping, normalisation), or
// "builder error" when it is not a valid http or https URL.
Result<std::string> normalize_url(std::string_view url);

} // namespace ambrel::wp
