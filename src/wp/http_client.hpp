#pragma once
// The one HTTP client of the application (libcurl behind it; curl.h stays in src/wp).

#include <memory>
#include <string>

#include "models/result.hpp"

namespace ambrel::wp {

inline constexpr const char* kUserAgent = "Ambrel Companion/0.1.0";

class HttpClient {
public:
    // Builds the client; its only setting is the User-Agent.
    static Result<std::unique_ptr<HttpClient>> create();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const std::string& user_agent() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace ambrel::wp
