#include "wp/http_client.hpp"

#include <curl/curl.h>

namespace ambrel::wp {

struct HttpClient::Impl {
    std::string user_agent;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create()
{
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return fail(curl_easy_strerror(global));
    auto impl = std::make_unique<Impl>();
    impl->user_agent = kUserAgent;
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }

} // namespace ambrel::wp
