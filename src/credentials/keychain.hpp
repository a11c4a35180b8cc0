#pragma once
// A site's application password in the user's keychain (the Secret Service here): one item
// per site, service "ambrel", account "{site id}:{user name}". These three functions are the
// only code that knows the store. Every call gives up after a time limit, so a silent or
// missing service is reported as "Credential store error: ..." instead of hanging.

#include <chrono>
#include <string>

#include "models/result.hpp"

namespace ambrel::credentials {

inline constexpr const char* kService = "ambrel";
inline constexpr const char* kNoMatch = "No matching credential found";
inline constexpr std::chrono::milliseconds kTimeLimit{10'000};

// The account text of a site's item.
std::string account_for(const std::string& site_id, const std::string& username);

// Adds the item or replaces its password.
Status save(const std::string& site_id, const std::string& username, const std::string& password,
            std::chrono::milliseconds time_limit = kTimeLimit);

// The password; "Credential store error: No matching credential found" when there is no item,
// "Credential store error: ..." when the keyring is locked or the service fails.
Result<std::string> load(const std::string& site_id, const std::string& username,
                         std::chrono::milliseconds time_limit = kTimeLimit);

// Deletes the item (the keychain's "delete"). Succeeds whatever the deletion reports, a
// missing item included; fails only when the item cannot be addressed at all.
Status remove(const std::string& site_id, const std::string& username,
              std::chrono::milliseconds time_limit = kTimeLimit);

} // namespace ambrel::credentials
