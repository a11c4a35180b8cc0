#include "models/json_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

namespace ambrel::models {

namespace {

// Bytes a JSON string cannot hold as themselves (quote, backslash, control characters) and
// the bytes that start or continue a multi-byte sequence.
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return table;
}();

constexpr bool continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF)
{
    return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence at the start of `p` (the lead byte is at least
// 0x80), or 0 when it is none: a stray continuation byte, an overlong form, a surrogate, a code
// point beyond U+10FFFF or a sequence cut short.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left)
{
    const unsigned char lead = p[0];
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && continuation(p[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3)
            return 0;
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(p[1], low, high) && continuation(p[2]) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4)
            return 0;
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(p[1], low, high) && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    }
    return 0;
}

void append_escaped_control(std::string& out, unsigned char c)
{
    switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
    }
    constexpr const char* hex = "0123456789abcdef";
    const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    out.append(escaped, sizeof escaped);
}

template <class Int>
void append_integer(std::string& out, Int value)
{
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, written.ptr);
}

// One member: its key text (with the separating comma and the colon) and its value.
void member(std::string& out, std::string_view key, const std::string& value)
{
    out += key;
    append_json_string(out, value);
}

void member(std::string& out, std::string_view key, const std::optional<std::string>& value)
{
    out += key;
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
}

template <class Int>
    requires std::is_integral_v<Int>
void member(std::string& out, std::string_view key, Int value)
{
    out += key;
    append_integer(out, value);
}

template <class Int>
void member(std::string& out, std::string_view key, const std::optional<Int>& value)
{
    out += key;
    if (value)
        append_integer(out, *value);
    else
        out += "null";
}

std::size_t size_of(const std::string& text)
{
    return text.size();
}

std::size_t size_of(const std::optional<std::string>& text)
{
    return text ? text->size() : 0;
}

// How many bytes at the start of `text` a JSON string holds as they are, and that are ASCII.
std::size_t plain_prefix(std::string_view text)
{
    // Eight bytes at a time: a block goes whole when none of its bytes is below 0x20, a quote,
    // a backslash or above 0x7F (for each test a byte's high bit is set in `found` exactly when
    // some byte of the block meets it, the usual borrow trick: a borrow only runs on from a byte
    // that already met it).
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    const auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t found =
            (w & highs) | ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
        if (found != 0)
            break;
    }
    while (i < text.size() && !kSpecial[static_cast<unsigned char>(text[i])])
        ++i;
    return i;
}

} // namespace

void append_json_string(std::string& out, std::string_view text)
{
    const std::size_t size = text.size();
    std::size_t i = plain_prefix(text);
    if (i == size) { // nothing to escape or check: the usual text
        out.reserve(out.size() + size + 2);
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    const std::size_t start = out.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    out.push_back('"');
    std::size_t copied = 0; // bytes of `text` already in `out`
    while (i < size) {
        const unsigned char c = bytes[i];
        if (!kSpecial[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(bytes + i, size - i);
            if (length == 0) {
                // Invalid UTF-8: the general writer's own replacement, byte for byte.
                out.resize(start);
                out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                return;
            }
            i += length;
            continue;
        }
        out.append(text.data() + copied, i - copied);
        append_escaped_control(out, c);
        copied = ++i;
    }
    out.append(text.data() + copied, size - copied);
    out.push_back('"');
}

void append_json(std::string& out, const SiteRecord& site)
{
    member(out, R"({"id":)", site.id);
    member(out, R"(,"name":)", site.name);
    member(out, R"(,"url":)", site.url);
    member(out, R"(,"local_root":)", site.local_root);
    member(out, R"(,"username":)", site.username);
    member(out, R"(,"site_icon_url":)", site.site_icon_url);
    member(out, R"(,"created_at":)", site.created_at);
    member(out, R"(,"updated_at":)", site.updated_at);
    out.push_back('}');
}

void append_json(std::string& out, const SiteSettings& settings)
{
    member(out, R"({"site_id":)", settings.site_id);
    member(out, R"(,"auto_sync_mode":)", settings.auto_sync_mode);
    member(out, R"(,"local_delete_behavior":)", settings.local_delete_behavior);
    member(out, R"(,"remote_delete_behavior":)", settings.remote_delete_behavior);
    member(out, R"(,"remote_refresh_interval_seconds":)", settings.remote_refresh_interval_seconds);
    member(out, R"(,"created_at":)", settings.created_at);
    member(out, R"(,"updated_at":)", settings.updated_at);
    out.push_back('}');
}

void append_json(std::string& out, const MediaItem& item)
{
    member(out, R"({"id":)", item.id);
    member(out, R"(,"site_id":)", item.site_id);
    member(out, R"(,"wp_attachment_id":)", item.wp_attachment_id);
    member(out, R"(,"local_path":)", item.local_path);
    member(out, R"(,"remote_path":)", item.remote_path);
    member(out, R"(,"remote_url":)", item.remote_url);
    member(out, R"(,"thumbnail_url":)", item.thumbnail_url);
    member(out, R"(,"filename":)", item.filename);
    member(out, R"(,"mime_type":)", item.mime_type);
    member(out, R"(,"file_hash":)", item.file_hash);
    member(out, R"(,"local_hash":)", item.local_hash);
    member(out, R"(,"remote_hash":)", item.remote_hash);
    member(out, R"(,"ignored_local_hash":)", item.ignored_local_hash);
    member(out, R"(,"ignored_remote_hash":)", item.ignored_remote_hash);
    member(out, R"(,"ignored_status":)", item.ignored_status);
    member(out, R"(,"ignored_at":)", item.ignored_at);
    member(out, R"(,"filesize":)", item.filesize);
    member(out, R"(,"local_modified_at":)", item.local_modified_at);
    member(out, R"(,"remote_modified_at":)", item.remote_modified_at);
    member(out, R"(,"last_synced_at":)", item.last_synced_at);
    member(out, R"(,"sync_status":)", item.sync_status);
    member(out, R"(,"conflict_state":)", item.conflict_state);
    member(out, R"(,"alt_text":)", item.alt_text);
    member(out, R"(,"caption":)", item.caption);
    member(out, R"(,"description":)", item.description);
    member(out, R"(,"width":)", item.width);
    member(out, R"(,"height":)", item.height);
    member(out, R"(,"created_at":)", item.created_at);
    member(out, R"(,"updated_at":)", item.updated_at);
    out.push_back('}');
}

void append_json(std::string& out, const SyncEvent& event)
{
    member(out, R"({"id":)", event.id);
    member(out, R"(,"site_id":)", event.site_id);
    member(out, R"(,"media_item_id":)", event.media_item_id);
    member(out, R"(,"event_type":)", event.event_type);
    member(out, R"(,"status":)", event.status);
    member(out, R"(,"message":)", event.message);
    member(out, R"(,"created_at":)", event.created_at);
    out.push_back('}');
}

void append_json(std::string& out, const SyncEventPage& page)
{
    out += R"({"items":)";
    append_json(out, page.items);
    member(out, R"(,"page":)", page.page);
    member(out, R"(,"per_page":)", page.per_page);
    member(out, R"(,"total":)", page.total);
    member(out, R"(,"total_pages":)", page.total_pages);
    out.push_back('}');
}

void append_json(std::string& out, const MetadataInput& metadata)
{
    member(out, R"({"alt_text":)", metadata.alt_text);
    member(out, R"(,"caption":)", metadata.caption);
    member(out, R"(,"description":)", metadata.description);
    out.push_back('}');
}

void append_json(std::string& out, const MediaChanges& changes)
{
    member(out, R"({"change_counter":)", changes.change_counter);
    out += changes.full ? R"(,"full":true)" : R"(,"full":false)";
    out += R"(,"changed":)";
    append_json(out, changes.changed);
    out += R"(,"removed":[)";
    for (std::size_t i = 0; i < changes.removed.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        append_json_string(out, changes.removed[i]);
    }
    out.push_back(']');
    member(out, R"(,"next":)", changes.next);
    out.push_back('}');
}

std::size_t json_size_hint(const MediaChanges& changes)
{
    return 128 + json_size_hint(changes.changed) + changes.removed.size() * 40 + size_of(changes.next);
}

std::size_t json_size_hint(const MediaItem& item)
{
    // The keys, quotes, nulls and numbers take about 520 bytes; the text is as long as it is.
    std::size_t size = 520;
    for (const auto* text : {&item.id, &item.site_id, &item.filename, &item.sync_status, &item.alt_text,
                             &item.caption, &item.description, &item.created_at, &item.updated_at})
        size += size_of(*text);
    for (const auto* text : {&item.local_path, &item.remote_path, &item.remote_url, &item.thumbnail_url,
                             &item.mime_type, &item.file_hash, &item.local_hash, &item.remote_hash,
                             &item.ignored_local_hash, &item.ignored_remote_hash, &item.ignored_status,
                             &item.ignored_at, &item.local_modified_at, &item.remote_modified_at,
                             &item.last_synced_at, &item.conflict_state})
        size += size_of(*text);
    return size;
}

} // namespace ambrel::models
