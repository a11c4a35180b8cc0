/*
 * Typed reading of a command's JSON arguments, with every mismatch turned into reply text. The
 * plain readers get a value through find or required, check its JSON kind and only then copy it
 * out, so get is not asked for a kind it would throw on. Record arguments go through record, which
 * leaves the checking to a reader from models and adds the key and command to its error. Nothing
 * is changed in the arguments, so keys can be read in any order.
 */
#include "app/args.hpp"

#include <limits>

#include "models/json.hpp"

namespace ambrel::app {

namespace {

std::string invalid_type(const nlohmann::json& value, std::string_view expected)
{
    return "invalid type: " + models::describe_json_value(value) + ", expected " + std::string(expected);
}

} // namespace

std::string expected_text(const nlohmann::json& value)
{
    return invalid_type(value, "a string");
}

// An empty text means the value fits, and optional_u32 relies on that before it narrows. For
// example, 4294967295 passes, 4294967296 and -1 are invalid values, and 1.0 is an invalid type
// because the JSON library holds it as a floating-point number.
std::string u32_mismatch(const nlohmann::json& value)
{
    // Whole numbers out of range are a wrong value; every other kind is a wrong type.
    if (value.is_number_integer()) {
        // is_number_integer is true for the library's signed and unsigned forms alike. Each is
        // compared in its own type, since an unsigned value above the signed 64-bit maximum would
        // turn negative if read as signed.
        if (value.is_number_unsigned()) {
            if (value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
                return "invalid value: " + models::describe_json_value(value) + ", expected u32";
            return {};
        }
        const auto number = value.get<std::int64_t>();
        if (number < 0 || number > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
            return "invalid value: " + models::describe_json_value(value) + ", expected u32";
        return {};
    }
    return invalid_type(value, "u32");
}

// The pointer leads into the caller's arguments, so it holds only while they live unchanged.
const nlohmann::json* ArgReader::find(std::string_view key) const
{
    if (!args_.is_object())
        return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

std::string ArgReader::invalid(std::string_view key, const std::string& reason) const
{
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

// A key holding null counts as present here: the typed reader then reports a wrong type, not a
// missing key.
Result<const nlohmann::json*> ArgReader::required(std::string_view key) const
{
    const auto* value = find(key);
    if (!value)
        return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
    return value;
}

Result<std::string> ArgReader::text(std::string_view key) const
{
    const auto* value = AMBREL_TRY(required(key));
    if (!value->is_string())
        return fail(invalid(key, expected_text(*value)));
    return value->get<std::string>();
}

Result<std::vector<std::string>> ArgReader::text_list(std::string_view key) const
{
    const auto* value = AMBREL_TRY(required(key));
    if (!value->is_array())
        return fail(invalid(key, invalid_type(*value, "a sequence")));
    std::vector<std::string> list;
    list.reserve(value->size());
    // One element of another kind fails the whole list, and the error describes that element. An
    // empty array is accepted and gives an empty list.
    for (const auto& element : *value) {
        if (!element.is_string())
            return fail(invalid(key, expected_text(element)));
        list.push_back(element.get<std::string>());
    }
    return list;
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const
{
    const auto* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::string>{};
    if (!value->is_string())
        return fail(invalid(key, expected_text(*value)));
    return std::optional<std::string>{value->get<std::string>()};
}

Result<std::optional<std::uint32_t>> ArgReader::optional_u32(std::string_view key) const
{
    const auto* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::uint32_t>{};
    if (auto mismatch = u32_mismatch(*value); !mismatch.empty())
        return fail(invalid(key, mismatch));
    // The check above left only 0 to 4294967295, so the narrowing cast loses nothing.
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(value->get<std::uint64_t>())};
}

Result<std::optional<bool>> ArgReader::optional_bool(std::string_view key) const
{
    const auto* value = find(key);
    if (!value || value->is_null())
        return std::optional<bool>{};
    if (!value->is_boolean())
        return fail(invalid(key, invalid_type(*value, "a boolean")));
    return std::optional<bool>{value->get<bool>()};
}

Result<std::optional<std::int64_t>> ArgReader::optional_count(std::string_view key) const
{
    const auto* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::int64_t>{};
    // A double holds every whole number up to 2^53, but not 2^53 + 1.
    constexpr std::int64_t kLargest = std::int64_t{1} << 53;
    if (!value->is_number_integer())
        return fail(invalid(key, invalid_type(*value, "a whole number")));
    // The conditional picks the comparison by storage form: the unsigned one needs no test for
    // negatives, and the signed one rejects both ends. 9007199254740992 passes and
    // 9007199254740993 does not.
    if (value->is_number_unsigned() ? value->get<std::uint64_t>() > std::uint64_t{kLargest}
                                    : value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > kLargest)
        return fail(invalid(key, "invalid value: " + models::describe_json_value(*value) + ", expected a count"));
    return std::optional<std::int64_t>{value->get<std::int64_t>()};
}

// The read function takes the JSON value and returns a result whose error is the bare reason; the
// prefix is added here.
template <class T, class Read>
Result<T> ArgReader::record(std::string_view key, Read read) const
{
    const auto* value = AMBREL_TRY(required(key));
    auto record = read(*value);
    if (!record)
        return fail(invalid(key, record.error()));
    return std::move(*record);
}

Result<models::ConnectSiteInput> ArgReader::connect_site_input(std::string_view key) const
{
    return record<models::ConnectSiteInput>(key, models::read_connect_site_input);
}

Result<models::SiteSettingsInput> ArgReader::site_settings_input(std::string_view key) const
{
    return record<models::SiteSettingsInput>(key, models::read_site_settings_input);
}

Result<models::MetadataInput> ArgReader::metadata_input(std::string_view key) const
{
    return record<models::MetadataInput>(key, models::read_metadata_input);
}

} // namespace ambrel::app
