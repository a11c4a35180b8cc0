#pragma once
// The interface's build output, embedded in the program as Brotli-compressed entries, and the
// application protocol's answer to a page request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/result.hpp"

namespace ambrel::shell {

struct Asset {
    std::string_view key;                 // path below the build output, beginning with "/"
    std::span<const std::uint8_t> brotli; // the file's bytes, compressed
};

// Entries sorted by key, as the build generates them.
class AssetTable {
public:
    constexpr AssetTable() = default;
    constexpr explicit AssetTable(std::span<const Asset> entries) : entries_(entries) {}

    // The entry's bytes, decompressed anew, or none when no entry has exactly this key.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::span<const Asset> entries() const { return entries_; }

private:
    const Asset* find(std::string_view key) const;
    std::span<const Asset> entries_;
};

// The table compiled into the program from ui/dist.
const AssetTable& embedded_assets();

struct PageResponse {
    std::vector<std::uint8_t> body;
    std::string content_type;
};

// Answers a request whose path (after the protocol's origin, query and fragment already
// dropped) is `path`: the entry of "/path", "/path.html", "/path/index.html" or "/index.html".
Result<PageResponse> answer_page_request(const AssetTable& table, std::string_view path);

// Recognised from the content where it can be, else from the path's extension ("text/html"
// when the extension names no type).
std::string content_type(std::span<const std::uint8_t> content, std::string_view path);

// Brotli (RFC 7932) decompression of a whole buffer.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

} // namespace ambrel::shell
