/*
 * Answers page requests from a table of Brotli-compressed files. The request path becomes a short
 * list of keys, the first key the table holds is decompressed into a new buffer, and the content
 * type is then judged from those bytes or, failing that, from the path. The table only views
 * entries stored elsewhere and nothing is cached, so a repeated request decompresses again.
 * Failures come back as messages in a Result.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <brotli/decode.h>

namespace ambrel::shell {

namespace {

// Lets unique_ptr destroy the decoder on every return path of brotli_decompress.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Only text is lowered, so prefix must already be in lower case. The cast matters because
// std::tolower is undefined for negative char values.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

std::string_view type_from_content(std::span<const std::uint8_t> content)
{
    static constexpr std::array<std::uint8_t, 8> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (content.size() >= png.size() && std::equal(png.begin(), png.end(), content.begin()))
        return "image/png";
    // The 64 bytes include the byte order mark and white space skipped below, so markup that
    // starts later is not recognised.
    std::string_view text(reinterpret_cast<const char*>(content.data()), std::min<std::size_t>(content.size(), 64));
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    if (starts_with_ignoring_case(text, "<!doctype html") || starts_with_ignoring_case(text, "<html"))
        return "text/html";
    return {};
}

std::string_view type_from_extension(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"js", "text/javascript"}, {"mjs", "text/javascript"},  {"css", "text/css"},
        {"html", "text/html"},     {"json", "application/json"}, {"svg", "image/svg+xml"},
        {"png", "image/png"},      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},    {"gif", "image/gif"},         {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},     {"woff2", "font/woff2"},      {"txt", "text/plain"},
        {"wasm", "application/wasm"},
    };
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last dot of the last path segment counts: "/app.min.js" gives "js", while "/v1.2/readme"
    // has no extension.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string extension(name.substr(dot + 1));
    for (auto& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [ext, type] : types)
        if (ext == extension)
            return type;
    return {};
}

} // namespace

const Asset* AssetTable::find(std::string_view key) const
{
    // Binary search: it relies on the entries being sorted by key in string_view order, and would
    // miss entries otherwise.
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const Asset& asset, std::string_view k) { return asset.key < k; });
    return it != entries_.end() && it->key == key ? &*it : nullptr;
}

// A failed decompression also gives nullopt, so a caller that must tell it from a missing key asks
// contains() first.
std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const
{
    const Asset* asset = find(key);
    if (!asset)
        return std::nullopt;
    auto bytes = brotli_decompress(asset->brotli);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state)
        return fail("Brotli decoder could not be created");
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 64 * 1024> chunk;
    // The decoder advances next_in and lowers available_in itself, so both must outlive a single
    // round, while the output pair starts afresh each time.
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        const auto status =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Kept before the status is looked at, because the last bytes can arrive together with
        // SUCCESS. An output of 150,000 bytes takes at least three rounds, as one yields 65,536 at
        // most.
        out.insert(out.end(), chunk.data(), next_out);
        if (status == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        // The decoder was given the whole input at the start, so a wish for more means truncated
        // data; empty input ends here too.
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return fail("Brotli data ends early");
        return fail(std::string("Brotli data is corrupt: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
}

std::string content_type(std::span<const std::uint8_t> content, std::string_view path)
{
    if (auto type = type_from_content(content); !type.empty())
        return std::string(type);
    if (auto type = type_from_extension(path); !type.empty())
        return std::string(type);
    return "text/html";
}

Result<PageResponse> answer_page_request(const AssetTable& table, std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.ends_with('/'))
        path.remove_suffix(1);
    const std::string name = path.empty() ? std::string("index.html") : std::string(path);
    // The order is the precedence: "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and
    // last "/index.html", so an unknown path gets the main page.
    const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        if (!table.contains(key))
            continue;
        auto bytes = table.get(key);
        if (!bytes)
            return fail("The embedded file " + key + " could not be decompressed");
        // The type is judged by the requested path, not the key that matched. If "/app.js" falls
        // back to an index page starting with "<!doctype html", the content check comes first and
        // gives "text/html".
        auto type = content_type(*bytes, candidates[0]);
        return PageResponse{std::move(*bytes), std::move(type)};
    }
    // Reached only when the table has no "/index.html" either.
    return fail("No embedded file answers " + std::string(path));
}

} // namespace ambrel::shell
