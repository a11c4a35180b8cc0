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
// Well under ten seconds, whatever the call: the longest any keychain failure may take.
inline constexpr std::chrono::milliseconds kTimeLimit{8'000};

// The account text of a site's item.
std::string account_for(const std::string& site_id, const std::string& username);

// Adds the item or replaces its password.
Status save(const std::string& site_id, const std::string& username, const std::string& password,
            std::chrono::milliseconds time_limit = kTimeLimit);

// The password; "Credential store error: No matching credential found" when there is no item,
// "Credential store error: ..." when the keyring is locked or the service fails.
Result<std::string> load(const std::string& site_id, const std::string& username,
                         std::chrono::milliseconds time_limit = kTimeLimit);

// Whether the item of this site and user can be addressed at all ("Credential store error:
// ..." when it cannot); asks nothing of the service.
Status check_account(const std::string& site_id, const std::string& username);

// Deletes the item. A missing item is success; "Credential store error: ..." when the item
// cannot be addressed or is left in the store (no service, a locked keyring, no answer in time).
Status remove(const std::string& site_id, const std::string& username,
              std::chrono::milliseconds time_limit = kTimeLimit);

} // namespace ambrel::credentials
