/*
 * Compares local, WordPress and base hashes to derive a sync status, then decides whether a
 * difference the user accepted outlives it. The derived status goes into accepted_difference_state
 * as `computed`, and apply_accepted_difference writes the outcome into the item. The decision
 * reads the stored item's old status and hashes, so it has to come before they are overwritten.
 */
#include "commands/sync_rules.hpp"

#include <array>
#include <string_view>

namespace ambrel::commands {

namespace {

// Present on both sides and byte-for-byte equal.
bool both_equal(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    return a && b && *a == *b;
}

} // namespace

bool is_accepted_state(const std::string& status)
{
    static constexpr std::array<std::string_view, 5> accepted = {
        "pending_upload", "pending_delete", "pending_replace", "pending_download", "deleted_on_remote"};
    for (auto state : accepted)
        if (status == state)
            return true;
    return false;
}

std::string status_for_state(bool local_exists, const std::optional<std::string>& local_hash,
                             const std::optional<std::string>& remote_hash,
                             const std::optional<std::string>& file_hash)
{
    if (!local_exists)
        return "pending_download";
    // Tested before the base, so two sides that reached the same bytes separately are in step even
    // with an old or absent base.
    if (both_equal(local_hash, remote_hash))
        return "synced";
    // Without a base, a file whose bytes are not WordPress's own was never in step with it: which
    // side the user wants is theirs to say.
    if (!file_hash)
        return "conflict";
    // Only WordPress moved on: local A, base A, remote B. An absent remote hash ends here too.
    if (both_equal(local_hash, file_hash))
        return "pending_download";
    // Only the local file changed: local B, base A, remote A.
    if (both_equal(remote_hash, file_hash))
        return "pending_replace";
    // Both sides left the base, as with local B, remote C, base A.
    return "conflict";
}

AcceptedDifference accepted_difference_state(const std::optional<models::MediaItem>& existing,
                                             const std::string& computed,
                                             const std::optional<std::string>& local_hash,
                                             const std::optional<std::string>& remote_hash,
                                             const std::string& now)
{
    return accepted_difference_state(existing ? &*existing : nullptr, computed, local_hash, remote_hash, now);
}

AcceptedDifference accepted_difference_state(const models::MediaItem* existing, const std::string& computed,
                                             const std::optional<std::string>& local_hash,
                                             const std::optional<std::string>& remote_hash,
                                             const std::string& now)
{
    AcceptedDifference dropped{computed, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (!existing || existing->sync_status != "ignored")
        return dropped;
    if (!is_accepted_state(computed))
        return dropped;
    // std::optional's == treats two absent values as equal, as this rule wants.
    if (existing->ignored_local_hash != local_hash || existing->ignored_remote_hash != remote_hash)
        return dropped;
    // The first acceptance wins: `computed` and `now` only fill gaps, so a difference accepted as
    // "pending_upload" keeps that status and its time when `computed` is now "pending_replace".
    return AcceptedDifference{
        "ignored",
        existing->ignored_local_hash,
        existing->ignored_remote_hash,
        existing->ignored_status ? existing->ignored_status : std::optional<std::string>(computed),
        existing->ignored_at ? existing->ignored_at : std::optional<std::string>(now),
    };
}

// Overwrites all five fields, so a dropped difference also wipes what the item carried before.
void apply_accepted_difference(models::MediaItem& item, AcceptedDifference difference)
{
    item.sync_status = std::move(difference.sync_status);
    item.ignored_local_hash = std::move(difference.ignored_local_hash);
    item.ignored_remote_hash = std::move(difference.ignored_remote_hash);
    item.ignored_status = std::move(difference.ignored_status);
    item.ignored_at = std::move(difference.ignored_at);
}

// An item left "ignored" without hashes stays accepted at the next evaluation only if both new
// hashes are absent too.
void clear_accepted_difference(models::MediaItem& item)
{
    item.ignored_local_hash.reset();
    item.ignored_remote_hash.reset();
    item.ignored_status.reset();
    item.ignored_at.reset();
}

} // namespace ambrel::commands
