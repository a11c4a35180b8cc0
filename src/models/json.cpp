#include "models/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

namespace ambrel::models {

namespace {

template <class T>
Json nullable(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// A double as Rust's Display shows it: the shortest digits that read back as the same
// value, in plain decimal notation (never an exponent).
std::string plain_decimal(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));

    std::string out;
    std::size_t pos = 0;
    if (text[pos] == '-') {
        out.push_back('-');
        ++pos;
    }
    const auto e = text.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e; ++i)
        if (text[i] != '.')
            digits.push_back(text[i]);
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    // Strip trailing zeros of the mantissa ("0" alone stays).
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    const long point = static_cast<long>(exponent) + 1; // digits before the decimal point
    const long count = static_cast<long>(digits.size());
    if (digits == "0") {
        out += "0";
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// A string as Rust's Debug shows it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        unsigned code = 0;
        if (c < 0x20 || c == 0x7F)
            code = c;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            code = (static_cast<unsigned char>(text[++i]) & 0x3F) | 0x80; // C1 control characters
        if (code != 0) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
            out += buffer;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

std::string invalid_type(const nlohmann::json& value, const std::string& expected)
{
    return "invalid type: " + describe_json_value(value) + ", expected " + expected;
}

// One field of an input record: its name and where the reader puts it.
template <class T>
struct Field {
    const char* name;
    std::variant<std::string T::*, std::uint32_t T::*> member;
};

template <class T>
Status read_field(const nlohmann::json& value, const Field<T>& field, T& out)
{
    if (const auto* text = std::get_if<std::string T::*>(&field.member)) {
        if (!value.is_string())
            return fail(invalid_type(value, "a string"));
        out.*(*text) = value.get_ref<const std::string&>();
        return {};
    }
    const auto number = std::get<std::uint32_t T::*>(field.member);
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max)
            return fail("invalid value: " + describe_json_value(value) + ", expected u32");
        out.*number = static_cast<std::uint32_t>(n);
        return {};
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0 || n > static_cast<std::int64_t>(max))
            return fail("invalid value: " + describe_json_value(value) + ", expected u32");
        out.*number = static_cast<std::uint32_t>(n);
        return {};
    }
    return fail(invalid_type(value, "u32"));
}

// Reads a record from an object (fields by name, keys visited in ascending byte order,
// unknown keys skipped) or from an array (fields by position).
template <class T, std::size_t N>
Result<T> read_record(const nlohmann::json& value, const std::string& struct_name,
                      const std::array<Field<T>, N>& fields)
{
    T record{};
    if (value.is_object()) {
        std::array<bool, N> seen{};
        // nlohmann::json keeps object members in a std::map: ascending byte order of the key.
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (key == fields[i].name) {
                    AMBREL_TRY(read_field(member, fields[i], record));
                    seen[i] = true;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i])
                return fail(std::string("missing field `") + fields[i].name + "`");
        return record;
    }
    if (value.is_array()) {
        const std::size_t count = value.size();
        for (std::size_t i = 0; i < N && i < count; ++i)
            AMBREL_TRY(read_field(value[i], fields[i], record));
        if (count < N)
            return fail("invalid length " + std::to_string(count) + ", expected " + struct_name + " with " +
                        std::to_string(N) + " elements");
        if (count > N)
            return fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
        return record;
    }
    return fail(invalid_type(value, struct_name));
}

} // namespace

Json to_json(const SiteRecord& site)
{
    Json json = Json::object();
    json["id"] = site.id;
    json["name"] = site.name;
    json["url"] = site.url;
    json["local_root"] = site.local_root;
    json["username"] = site.username;
    json["site_icon_url"] = nullable(site.site_icon_url);
    json["created_at"] = site.created_at;
    json["updated_at"] = site.updated_at;
    return json;
}

Json to_json(const SiteSettings& settings)
{
    Json json = Json::object();
    json["site_id"] = settings.site_id;
    json["auto_sync_mode"] = settings.auto_sync_mode;
    json["local_delete_behavior"] = settings.local_delete_behavior;
    json["remote_delete_behavior"] = settings.remote_delete_behavior;
    json["remote_refresh_interval_seconds"] = settings.remote_refresh_interval_seconds;
    json["created_at"] = settings.created_at;
    json["updated_at"] = settings.updated_at;
    return json;
}

Json to_json(const MediaItem& item)
{
    Json json = Json::object();
    json["id"] = item.id;
    json["site_id"] = item.site_id;
    json["wp_attachment_id"] = nullable(item.wp_attachment_id);
    json["local_path"] = nullable(item.local_path);
    json["remote_path"] = nullable(item.remote_path);
    json["remote_url"] = nullable(item.remote_url);
    json["thumbnail_url"] = nullable(item.thumbnail_url);
    json["filename"] = item.filename;
    json["mime_type"] = nullable(item.mime_type);
    json["file_hash"] = nullable(item.file_hash);
    json["local_hash"] = nullable(item.local_hash);
    json["remote_hash"] = nullable(item.remote_hash);
    json["ignored_local_hash"] = nullable(item.ignored_local_hash);
    json["ignored_remote_hash"] = nullable(item.ignored_remote_hash);
    json["ignored_status"] = nullable(item.ignored_status);
    json["ignored_at"] = nullable(item.ignored_at);
    json["filesize"] = nullable(item.filesize);
    json["local_modified_at"] = nullable(item.local_modified_at);
    json["remote_modified_at"] = nullable(item.remote_modified_at);
    json["last_synced_at"] = nullable(item.last_synced_at);
    json["sync_status"] = item.sync_status;
    json["conflict_state"] = nullable(item.conflict_state);
    json["alt_text"] = item.alt_text;
    json["caption"] = item.caption;
    json["description"] = item.description;
    json["width"] = nullable(item.width);
    json["height"] = nullable(item.height);
    json["created_at"] = item.created_at;
    json["updated_at"] = item.updated_at;
    return json;
}

Json to_json(const SyncEvent& event)
{
    Json json = Json::object();
    json["id"] = event.id;
    json["site_id"] = event.site_id;
    json["media_item_id"] = nullable(event.media_item_id);
    json["event_type"] = event.event_type;
    json["status"] = event.status;
    json["message"] = nullable(event.message);
    json["created_at"] = event.created_at;
    return json;
}

Json to_json(const SyncEventPage& page)
{
    Json json = Json::object();
    json["items"] = to_json(page.items);
    json["page"] = page.page;
    json["per_page"] = page.per_page;
    json["total"] = page.total;
    json["total_pages"] = page.total_pages;
    return json;
}

Json to_json(const MetadataInput& metadata)
{
    Json json = Json::object();
    json["alt_text"] = metadata.alt_text;
    json["caption"] = metadata.caption;
    json["description"] = metadata.description;
    return json;
}

std::string dump(const Json& json)
{
    // Compact; text beyond ASCII as itself. Invalid UTF-8 (never produced by the records'
    // sources) is replaced instead of throwing.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<ConnectSiteInput> read_connect_site_input(const nlohmann::json& value)
{
    static const std::array<Field<ConnectSiteInput>, 4> fields{{
        {"site_url", &ConnectSiteInput::site_url},
        {"username", &ConnectSiteInput::username},
        {"application_password", &ConnectSiteInput::application_password},
        {"local_root", &ConnectSiteInput::local_root},
    }};
    return read_record(value, "struct ConnectSiteInput", fields);
}

Result<SiteSettingsInput> read_site_settings_input(const nlohmann::json& value)
{
    static const std::array<Field<SiteSettingsInput>, 4> fields{{
        {"auto_sync_mode", &SiteSettingsInput::auto_sync_mode},
        {"local_delete_behavior", &SiteSettingsInput::local_delete_behavior},
        {"remote_delete_behavior", &SiteSettingsInput::remote_delete_behavior},
        {"remote_refresh_interval_seconds", &SiteSettingsInput::remote_refresh_interval_seconds},
    }};
    return read_record(value, "struct SiteSettingsInput", fields);
}

Result<MetadataInput> read_metadata_input(const nlohmann::json& value)
{
    static const std::array<Field<MetadataInput>, 3> fields{{
        {"alt_text", &MetadataInput::alt_text},
        {"caption", &MetadataInput::caption},
        {"description", &MetadataInput::description},
    }};
    return read_record(value, "struct MetadataInput", fields);
}

std::string describe_json_value(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: {
        const double x = value.get<double>();
        std::string text = plain_decimal(x);
        if (std::isfinite(x) && text.find('.') == std::string::npos)
            text += ".0";
        return "floating point `" + text + "`";
    }
    case nlohmann::json::value_t::string:
        return "string " + debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::discarded:
        break;
    }
    return "unit value";
}

} // namespace ambrel::models
