#pragma once
// What a site's last folder scan left, for the next scan to compare its walk with: every path a
// row tracks, with the stamp of the file as last hashed. It describes the rows only while the
// database is unchanged since the scan ended (its mark), and is read and replaced only while the
// database lock is held.
//
// Paths are kept by folder, then by file name: a walk looks up each folder it enters once and
// each file there by its name alone, without making the file's whole path.
//
// Beside it, the last walk that found nothing to do (WatchedWalk): the stamps it saw and the file
// notices started before it. While the notices tell that nothing changed since, neither the next
// scan nor a refresh needs to ask the file system again about the files that walk met.

#include <chrono>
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

// How long a walk that found nothing to do is taken as still true while no file notice came: a
// change the notices miss (a write through a memory map or a hard link elsewhere) waits no longer.
inline constexpr std::chrono::seconds kWalkTrustedFor(60);

// The stamps of the files a walk met, with their paths: one text holds every path, and the
// stamps are sorted by inode (the part of a stamp that tells files apart), so that a walk of many
// files adds little to its own work.
class WalkedStamps {
public:
    void add(std::string_view folder, std::string_view name, const db::FileStamp& stamp);
    // Once the walk is done: lookups wait for this.
    void finish();
    // Whether the walk met the file at `path` with that very stamp.
    bool saw(std::string_view path, const db::FileStamp& stamp) const;

private:
    struct Entry {
        db::FileStamp stamp;
        std::size_t at = 0; // its path in paths_
        std::size_t size = 0;
    };
    std::string paths_;
    std::vector<Entry> entries_;
};

// A walk of a site's sync folder that found every media file as its row's stamp says, with the
// file notices started before it (files::FolderWatch). Shared by the scan, which then leaves its
// next walk out, and the refresh, which then takes a file's stamp from the walk instead of asking
// the file system; both may ask at once.
class WatchedWalk {
public:
    WatchedWalk(std::string root, std::unique_ptr<files::FolderWatch> watch, WalkedStamps stamps)
        : root_(std::move(root)), watch_(std::move(watch)), stamps_(std::move(stamps))
    {
    }

    const std::string& root() const { return root_; }
    // True while nothing changed below the folder since the walk began, as far as the notices
    // tell, and the walk is younger than kWalkTrustedFor.
    bool unchanged() const { return watch_ && watch_->unchanged(root_, kWalkTrustedFor); }
    // Whether the walk saw the file at `path` with that stamp; never for a file it did not meet
    // or took for changed, one below "Trash", one outside the folder.
    bool saw(std::string_view path, const db::FileStamp& stamp) const { return stamps_.saw(path, stamp); }

private:
    std::string root_;
    std::unique_ptr<files::FolderWatch> watch_; // asked from several threads: it locks itself
    WalkedStamps stamps_;
};

struct ScanIndexEntry {
    std::optional<db::FileStamp> stamp; // none: the file's hash is not vouched for
    bool linked = false;                // the row has a WordPress attachment
    // The vanished-file pass looks at the row (not "trashed", not in the "Trash" folder) ...
    bool watched = false;
    // ... and would change it if its file went (an unlinked row, a linked one with a local hash
    // that is not already "pending_delete", or a "pending_delete" one without a base).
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
    // The last walk that found nothing to do: while its notices tell that nothing changed, the
    // next scan needs no walk. Read and replaced only while the database lock is held.
    std::shared_ptr<const WatchedWalk> walk;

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
