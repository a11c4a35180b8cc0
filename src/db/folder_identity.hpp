#pragma once
// The sync folder's identity as the last scan that found the site's files saw it, and the files a
// folder must hold to be taken for the site's sync folder (commands::check_sync_folder).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/connection.hpp"

namespace ambrel::db {

// A folder's device and inode, each as the 64 bits the system gives.
struct FolderIdentity {
    std::int64_t device = 0;
    std::int64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity recorded for the site's sync folder at its present path; none when none was
// recorded, or it was recorded for another path.
Result<std::optional<FolderIdentity>> sync_folder_identity(Connection& conn, const std::string& site_id);

// Records the identity for the site's present path. Writes nothing when it is recorded already,
// so the store's change mark does not move.
Status set_sync_folder_identity(Connection& conn, const std::string& site_id, const FolderIdentity& identity);

// Whether the site tracks any file: a row with a local path whose file was read and is not known
// to be gone. When it does, whether `exists` holds for the path of one of them.
struct TrackedFiles {
    bool any = false;
    bool one_exists = false;
};
Result<TrackedFiles> tracked_files(Connection& conn, const std::string& site_id,
                                   const std::function<bool(const std::string&)>& exists);

} // namespace ambrel::db
