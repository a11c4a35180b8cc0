#pragma once
// Reading a command's JSON arguments. Every failure is the full reply text:
// "invalid args `{key}` for command `{command}`: " and the reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.hpp"
#include "models/result.hpp"

namespace ambrel::app {

class ArgReader {
public:
    // `args` is the request's argument object; anything but an object holds no keys.
    ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}
    // The reader keeps a reference to the arguments: a temporary would be gone before the reading.
    ArgReader(std::string_view command, nlohmann::json&& args) = delete;

    Result<std::string> text(std::string_view key) const;
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    // Optional arguments: absent and null are both no value.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    Result<std::optional<bool>> optional_bool(std::string_view key) const;
    // A whole number from 0 to 2^53, the largest the page counts exactly.
    Result<std::optional<std::int64_t>> optional_count(std::string_view key) const;
    Result<models::ConnectSiteInput> connect_site_input(std::string_view key) const;
    Result<models::SiteSettingsInput> site_settings_input(std::string_view key) const;
    Result<models::MetadataInput> metadata_input(std::string_view key) const;

    const std::string& command() const { return command_; }

private:
    // The value under a key, or none when the key is absent.
    const nlohmann::json* find(std::string_view key) const;
    Result<const nlohmann::json*> required(std::string_view key) const;
    std::string invalid(std::string_view key, const std::string& reason) const;
    template <class T, class Read>
    Result<T> record(std::string_view key, Read read) const;

    std::string command_;
    const nlohmann::json& args_;
};

// The reader's descriptions of a mismatch, as they follow the "invalid args" prefix.
std::string expected_text(const nlohmann::json& value);
std::string u32_mismatch(const nlohmann::json& value);

} // namespace ambrel::app
