#pragma once
// What a site's last folder scan left, for the next scan to compare its walk with: every path a
// row tracks, with the stamp of the file as last hashed. It describes the rows only while the
// database is unchanged since the scan ended (its mark), and is read and replaced only while the
// database lock is held.
//
// Paths are kept by folder, then by file name: a walk looks up each folder it enters once and
// each file there by its name alone, without making the file's whole path.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/media.hpp"
#include "files/folder_watch.hpp"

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

// The entries of one folder, by file name.
class ScanIndexFolder {
public:
    const ScanIndexEntry* find(std::string_view name) const;

private:
    friend class ScanIndex;
    std::vector<std::pair<std::string, ScanIndexEntry>> files_; // sorted by name once built
};

class ScanIndex {
public:
    std::string local_root;
    db::Connection::ChangeMark mark;
    std::size_t watched = 0; // entries with `watched`
    // Started before the last walk that found nothing to do: while it tells that nothing changed,
    // the next scan needs no walk. Only the site's one running scan touches it.
    std::unique_ptr<files::FolderWatch> watch;

    // The folder part of a path text and its file name: split at the last "/".
    static std::pair<std::string_view, std::string_view> split(std::string_view path);

    // The entries of a folder, by its path text without a final "/"; none when no row lies there.
    const ScanIndexFolder* folder(std::string_view path) const;
    const ScanIndexEntry* find(std::string_view path) const;
    // Sets the entry of a path (keeping `watched` counted).
    void put(std::string_view path, const ScanIndexEntry& entry);
    void erase(std::string_view path);
    // Adds the entry of a path no entry has yet; lookups wait for finish().
    void add(std::string_view path, const ScanIndexEntry& entry);
    void finish();
    // Every entry with its path.
    void for_each(const std::function<void(const std::string& path, const ScanIndexEntry&)>& visit) const;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, ScanIndexFolder, TextHash, std::equal_to<>> folders_;
};

// By site id.
using ScanIndexes = std::unordered_map<std::string, std::shared_ptr<ScanIndex>>;

} // namespace ambrel
