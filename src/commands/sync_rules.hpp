#pragma once
// The sync state rules: how a status is derived from the local file and three content hashes,
// and how a difference the user accepted survives a re-evaluation. Pure functions: no file,
// database or network access and no failure.

#include <optional>
#include <string>

#include "models/records.hpp"

namespace ambrel::commands {

// The statuses under which an accepted difference may survive.
bool is_accepted_state(const std::string& status);

// The status for a local file (present or not) with its hash, the hash WordPress reports and
// the base hash of the last sync. An absent hash equals nothing. A present file that is not
// known to hold WordPress's bytes and has no base is a conflict: nothing says it may replace them.
std::string status_for_state(bool local_exists, const std::optional<std::string>& local_hash,
                             const std::optional<std::string>& remote_hash,
                             const std::optional<std::string>& file_hash);

// The status and the four accepted-difference fields an item gets after a re-evaluation.
struct AcceptedDifference {
    std::string sync_status;
    std::optional<std::string> ignored_local_hash;
    std::optional<std::string> ignored_remote_hash;
    std::optional<std::string> ignored_status;
    std::optional<std::string> ignored_at;
    bool operator==(const AcceptedDifference&) const = default;
};

// `existing` is the stored item before this evaluation (none for a new item), `computed` the
// status just derived, the hashes those the new item will carry. Two absent hashes are equal here.
AcceptedDifference accepted_difference_state(const std::optional<models::MediaItem>& existing,
                                             const std::string& computed,
                                             const std::optional<std::string>& local_hash,
                                             const std::optional<std::string>& remote_hash,
                                             const std::string& now);
// The same for a stored item read in place (none for a new item).
AcceptedDifference accepted_difference_state(const models::MediaItem* existing, const std::string& computed,
                                             const std::optional<std::string>& local_hash,
                                             const std::optional<std::string>& remote_hash,
                                             const std::string& now);

// Writes the result of accepted_difference_state into an item.
void apply_accepted_difference(models::MediaItem& item, AcceptedDifference difference);

// Forgets an accepted difference; the status stays as it is.
void clear_accepted_difference(models::MediaItem& item);

} // namespace ambrel::commands
