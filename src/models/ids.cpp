#include "models/ids.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <openssl/rand.h>

namespace ambrel::models {

namespace {

// Random bytes for identifiers, drawn from OpenSSL's generator a block at a time: one draw, which
// costs as much as a system call, serves 256 identifiers.
class RandomBlock {
public:
    bool take(std::array<unsigned char, 16>& out)
    {
        if (used_ == block_.size()) {
            if (RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1)
                return false;
            used_ = 0;
        }
        std::memcpy(out.data(), block_.data() + used_, out.size());
        std::memset(block_.data() + used_, 0, out.size()); // handed out once
        used_ += out.size();
        return true;
    }

private:
    std::array<unsigned char, 4096> block_{};
    std::size_t used_ = block_.size();
};

} // namespace

std::string new_uuid()
{
    thread_local RandomBlock random_block;
    std::array<unsigned char, 16> bytes{};
    if (!random_block.take(bytes)) {
        // OpenSSL's generator is not seeded; the system's own source is the fallback.
        std::random_device device;
        for (auto& byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant

    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

std::string format_utc(std::chrono::system_clock::time_point when)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

std::string utc_now() { return format_utc(std::chrono::system_clock::now()); }

std::int64_t unix_ms_now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace ambrel::models
