#pragma once
// The sites and site_settings tables.

#include <string>
#include <vector>

#include "db/connection.hpp"
#include "models/records.hpp"

namespace ambrel::db {

Status upsert_site(Connection& conn, const models::SiteRecord& site);
Result<std::vector<models::SiteRecord>> list_sites(Connection& conn);
Result<models::SiteRecord> get_site(Connection& conn, const std::string& site_id);
Status delete_site(Connection& conn, const std::string& site_id);
// Writes the default row the first time a site's settings are read.
Result<models::SiteSettings> get_site_settings(Connection& conn, const std::string& site_id);
Status upsert_site_settings(Connection& conn, const models::SiteSettings& settings);
Result<models::SiteRecord> site_from_row(const Statement& row);

// The keychain item of a removed site, remembered until the keychain has deleted it.
struct CredentialRemoval {
    std::string site_id;
    std::string username;
};
Status add_credential_removal(Connection& conn, const CredentialRemoval& removal);
Status clear_credential_removal(Connection& conn, const CredentialRemoval& removal);
Result<std::vector<CredentialRemoval>> list_credential_removals(Connection& conn);

// Whether the site's WordPress library has been listed whole at least once since it was connected.
Result<bool> site_listed(Connection& conn, const std::string& site_id);
// Notes the first whole listing (a later one changes nothing).
Status mark_site_listed(Connection& conn, const std::string& site_id, const std::string& at);

} // namespace ambrel::db
