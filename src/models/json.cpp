/*
 * Turns records into ordered JSON and reads input records from parsed JSON, with failure texts
 * that show the offending value. On the way out, the to_json() overloads add members through
 * ObjectBuilder, and dump() makes the text. On the way in, each reader keeps a table of field
 * names and member pointers; read_record() matches an object or array against it, and read_field()
 * checks type and range before it stores a value. Type and range failures are worded by
 * describe_json_value(), which leans on plain_decimal() and debug_quoted().
 */
#include "models/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

namespace ambrel::models {

namespace {

// An empty optional becomes an explicit null, so the key is present in the output either way.
template <class T>
Json nullable(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Members are appended in declared order; keys are distinct by construction, so no lookup
// is needed (ordered_json's own insert searches every earlier key).
class ObjectBuilder {
public:
    // The size only reserves room. A number that no longer matches the add() calls costs a
    // reallocation or some spare memory, not a wrong result.
    explicit ObjectBuilder(std::size_t size) { members_.reserve(size); }
    // Appends without looking for an equal key, so adding the same name twice would put it in the
    // object twice.
    void add(const char* key, Json value) { members_.emplace_back(key, std::move(value)); }
    // Moves the members out, so it is called once, as the last step.
    Json done() { return Json(std::move(members_)); }

private:
    Json::object_t members_;
};

// A double as the failure texts show it: the shortest digits that read back as the same
// value, in plain decimal notation (never an exponent).
std::string plain_decimal(double value)
{
    // NaN and the infinities have no digits or exponent to take apart, so they must leave before
    // the parsing below.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    char buffer[64];
    // The scientific form always has an exponent, which gives the code below one shape to parse:
    // 1234.5 arrives as "1.2345e+03".
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));

    std::string out;
    std::size_t pos = 0;
    // The sign is copied out first and kept away from the digits, so negative zero comes out as
    // "-0".
    if (text[pos] == '-') {
        out.push_back('-');
        ++pos;
    }
    const auto e = text.find('e');
    std::string digits;
    // Collects the mantissa without its point: "1.2345" becomes "12345". Where the point belongs
    // is worked out from the exponent afterwards.
    for (std::size_t i = pos; i < e; ++i)
        if (text[i] != '.')
            digits.push_back(text[i]);
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    // Strip trailing zeros of the mantissa ("0" alone stays).
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    // Scientific form has one digit before its point, hence the + 1: for 1234.5 the exponent 3
    // gives point = 4, and count is 5.
    const long point = static_cast<long>(exponent) + 1; // digits before the decimal point
    const long count = static_cast<long>(digits.size());
    // Zero is handled apart because its single digit carries no position.
    if (digits == "0") {
        out += "0";
    } else if (point <= 0) {
        // The value is below 1, so zeros fill the gap after the point: 0.00125 has digits "125"
        // and exponent -3, point is -2, and the result is "0." + "00" + "125".
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        // A whole number: its digits are followed by the missing zeros. 1e21 has one digit and
        // point = 22, so 21 zeros are added.
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        // The point falls inside the digits: "12345" with point = 4 splits into "1234" and "5",
        // giving 1234.5.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// A string as the failure texts show it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The `continue` in each case moves on to the next byte of the text, past the control
        // character check below.
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        // Zero means that no escape is needed. That is unambiguous because the NUL byte was
        // already handled in the switch.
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
    // The alternative held here also fixes the JSON type read_field() demands: a string or a
    // 32-bit unsigned number. A field of another C++ type needs a new alternative and a branch
    // there.
    std::variant<std::string T::*, std::uint32_t T::*> member;
};

// Stores the value only after its type and range have been checked, so a failure leaves the member
// as it was. Null is not accepted for either kind of field.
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
    // Tested before is_number_integer(), which is also true for unsigned values; reading a large
    // unsigned number as int64_t would change it. 4294967295 is accepted here, 4294967296 is
    // refused.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max)
            return fail("invalid value: " + describe_json_value(value) + ", expected u32");
        out.*number = static_cast<std::uint32_t>(n);
        return {};
    }
    // Signed storage: negative numbers end here, but so can a non-negative one that was built in
    // code from a signed integer, so both bounds are checked.
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0 || n > static_cast<std::int64_t>(max))
            return fail("invalid value: " + describe_json_value(value) + ", expected u32");
        out.*number = static_cast<std::uint32_t>(n);
        return {};
    }
    // Floating point numbers arrive here too, even whole ones: 5.0 fails with "invalid type:
    // floating point `5.0`, expected u32".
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
        // Marks which fields were met, so that a missing one can be named after the walk.
        std::array<bool, N> seen{};
        // nlohmann::json keeps object members in a std::map: ascending byte order of the key.
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (key == fields[i].name) {
                    // A bad value ends the walk at once, so it is reported ahead of any missing
                    // field, and among several bad values the one with the lowest key wins. For
                    // metadata, {"caption": 1} fails on the integer and not on the absent
                    // alt_text.
                    AMBREL_TRY(read_field(member, fields[i], record));
                    seen[i] = true;
                    break;
                }
            }
        }
        // The first missing field in table order is the one named, whatever the order of the keys
        // in the input.
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i])
                return fail(std::string("missing field `") + fields[i].name + "`");
        return record;
    }
    if (value.is_array()) {
        const std::size_t count = value.size();
        // Reads the positions both sides have before judging the length, so a wrong element is
        // reported ahead of a wrong count.
        for (std::size_t i = 0; i < N && i < count; ++i)
            AMBREL_TRY(read_field(value[i], fields[i], record));
        // With three fields and two elements the text is "invalid length 2, expected struct
        // MetadataInput with 3 elements".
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
    ObjectBuilder json(8);
    json.add("id", site.id);
    json.add("name", site.name);
    json.add("url", site.url);
    json.add("local_root", site.local_root);
    json.add("username", site.username);
    json.add("site_icon_url", nullable(site.site_icon_url));
    json.add("created_at", site.created_at);
    json.add("updated_at", site.updated_at);
    return json.done();
}

Json to_json(const SiteSettings& settings)
{
    ObjectBuilder json(7);
    json.add("site_id", settings.site_id);
    json.add("auto_sync_mode", settings.auto_sync_mode);
    json.add("local_delete_behavior", settings.local_delete_behavior);
    json.add("remote_delete_behavior", settings.remote_delete_behavior);
    json.add("remote_refresh_interval_seconds", settings.remote_refresh_interval_seconds);
    json.add("created_at", settings.created_at);
    json.add("updated_at", settings.updated_at);
    return json.done();
}

// The order of the add() calls is the order of the keys in the output; a new member also belongs
// in the reserved count.
Json to_json(const MediaItem& item)
{
    ObjectBuilder json(29);
    json.add("id", item.id);
    json.add("site_id", item.site_id);
    json.add("wp_attachment_id", nullable(item.wp_attachment_id));
    json.add("local_path", nullable(item.local_path));
    json.add("remote_path", nullable(item.remote_path));
    json.add("remote_url", nullable(item.remote_url));
    json.add("thumbnail_url", nullable(item.thumbnail_url));
    json.add("filename", item.filename);
    json.add("mime_type", nullable(item.mime_type));
    json.add("file_hash", nullable(item.file_hash));
    json.add("local_hash", nullable(item.local_hash));
    json.add("remote_hash", nullable(item.remote_hash));
    json.add("ignored_local_hash", nullable(item.ignored_local_hash));
    json.add("ignored_remote_hash", nullable(item.ignored_remote_hash));
    json.add("ignored_status", nullable(item.ignored_status));
    json.add("ignored_at", nullable(item.ignored_at));
    json.add("filesize", nullable(item.filesize));
    json.add("local_modified_at", nullable(item.local_modified_at));
    json.add("remote_modified_at", nullable(item.remote_modified_at));
    json.add("last_synced_at", nullable(item.last_synced_at));
    json.add("sync_status", item.sync_status);
    json.add("conflict_state", nullable(item.conflict_state));
    json.add("alt_text", item.alt_text);
    json.add("caption", item.caption);
    json.add("description", item.description);
    json.add("width", nullable(item.width));
    json.add("height", nullable(item.height));
    json.add("created_at", item.created_at);
    json.add("updated_at", item.updated_at);
    return json.done();
}

Json to_json(const SyncEvent& event)
{
    ObjectBuilder json(7);
    json.add("id", event.id);
    json.add("site_id", event.site_id);
    json.add("media_item_id", nullable(event.media_item_id));
    json.add("event_type", event.event_type);
    json.add("status", event.status);
    json.add("message", nullable(event.message));
    json.add("created_at", event.created_at);
    return json.done();
}

Json to_json(const SyncEventPage& page)
{
    ObjectBuilder json(5);
    // The events become a nested array, each built by the SyncEvent overload's form, while the
    // paging numbers stay beside it at the top level.
    json.add("items", to_json(page.items));
    json.add("page", page.page);
    json.add("per_page", page.per_page);
    json.add("total", page.total);
    json.add("total_pages", page.total_pages);
    return json.done();
}

Json to_json(const MetadataInput& metadata)
{
    ObjectBuilder json(3);
    json.add("alt_text", metadata.alt_text);
    json.add("caption", metadata.caption);
    json.add("description", metadata.description);
    return json.done();
}

std::string dump(const Json& json)
{
    // Compact; text beyond ASCII as itself. Invalid UTF-8 (never produced by the records'
    // sources) is replaced instead of throwing.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<ConnectSiteInput> read_connect_site_input(const nlohmann::json& value)
{
    // The order of this table is part of the accepted input: an array is matched by position, so
    // swapping two rows changes which element goes where. The names serve only the object form.
    // The text passed to read_record() appears in failure texts as written.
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
    // The first three rows point at strings and the last at a 32-bit number; the member pointer
    // alone decides which check read_field() makes.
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

// Names the kind of a value and, for scalars, the value itself. Arrays and objects are named by
// kind alone, so their contents do not enter the failure text.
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
        // plain_decimal() gives whole numbers no point, so ".0" is added to tell them from
        // integers: 100.0 is shown as `100.0`. NaN and the infinities are left as they are.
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
