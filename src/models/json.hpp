#pragma once
// JSON writers of the stored records (keys in declared order, absent values as null, compact)
// and the readers of the command inputs, with the failure texts the page shows.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.hpp"
#include "models/result.hpp"

namespace ambrel::models {

using Json = nlohmann::ordered_json;

Json to_json(const SiteRecord& site);
Json to_json(const SiteSettings& settings);
Json to_json(const MediaItem& item);
Json to_json(const SyncEvent& event);
Json to_json(const SyncEventPage& page);
Json to_json(const MetadataInput& metadata);

template <class T>
Json to_json(const std::vector<T>& list)
{
    Json array = Json::array();
    for (const auto& value : list)
        array.push_back(to_json(value));
    return array;
}

// Compact JSON text of any writer's result.
std::string dump(const Json& json);

// Readers of the command inputs. `value` is the argument as the page sent it.
Result<ConnectSiteInput> read_connect_site_input(const nlohmann::json& value);
Result<SiteSettingsInput> read_site_settings_input(const nlohmann::json& value);
Result<MetadataInput> read_metadata_input(const nlohmann::json& value);

// How a JSON value is described inside "invalid type: {found}, ..." messages:
// null, boolean `true`, integer `3`, floating point `1.5`, string "x", sequence, map.
std::string describe_json_value(const nlohmann::json& value);

} // namespace ambrel::models
