#pragma once
// What a site's last folder scan left, for the next scan to compare its walk with: every path a
// row tracks, with the stamp of the file as last hashed. It describes the rows only while the
// database is unchanged since the scan ended (its mark), and is read and replaced only while the
// database lock is held.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/connection.hpp"
#include "db/media.hpp"

namespace ambrel {

struct ScanIndexEntry {
    std::optional<db::FileStamp> stamp; // none: the file's hash is not vouched for
    bool linked = false;                // the row has a WordPress attachment
    // The vanished-file pass looks at the row (not "trashed", not in the "Trash" folder) ...
    bool watched = false;
    // ... and would change it if its file went (an unlinked row, or a linked one with a local hash
    // that is not already "pending_delete").
    bool changes_when_gone = false;
};

struct ScanIndex {
    std::string local_root;
    db::Connection::ChangeMark mark;
    std::unordered_map<std::string, ScanIndexEntry> paths; // by the row's local path
    std::size_t watched = 0;                                // entries with `watched`
};

// By site id.
using ScanIndexes = std::unordered_map<std::string, std::shared_ptr<ScanIndex>>;

} // namespace ambrel
