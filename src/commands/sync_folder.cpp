#include "commands/sync_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <sys/stat.h>

#include "db/tracked_files.hpp"
#include "db/sites.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

// A folder's identity: the same folder reached by any name (a link, a bind mount, another letter
// case on a file system that ignores it) has the same device and inode.
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderId{info.st_dev, info.st_ino};
}

bool file_there(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string missing_text(const models::SiteRecord& site)
{
    return "The sync folder " + site.local_root + " is missing. Reconnect its drive or restore it; nothing was changed.";
}

// Looks at paths of the site's files in its folder for a regular file (links followed). A folder
// found missing on the way is remembered, so a folder in the sync folder's place that has none of
// the site's subfolders (another card, an empty folder) costs one look per subfolder, not one per
// file.
class TrackedFileLook {
public:
    explicit TrackedFileLook(const std::string& root) : root_(root) {}

    bool inside(const std::string& path) const
    {
        return path != root_ && files::starts_with_components(path, root_);
    }

    bool holds_file(const std::string& path)
    {
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        if (missing_folders_.contains(folder))
            return false;
        if (file_there(path))
            return true;
        if (!folder_id(folder))
            missing_folders_.insert(folder);
        return false;
    }

private:
    std::string root_;
    std::unordered_set<std::string> missing_folders_;
};

// Where a sync folder lies: its path with links and ".." resolved as far as it exists, and the
// identities of the folder (when it exists) and of every existing folder above it, nearest first.
struct FolderPlace {
    fs::path resolved;
    std::optional<FolderId> own;
    std::vector<FolderId> chain;

    explicit FolderPlace(const std::string& folder)
    {
        std::error_code error;
        resolved = fs::weakly_canonical(fs::path(folder), error);
        if (error)
            resolved = fs::path(folder).lexically_normal();
        own = folder_id(resolved);
        for (fs::path up = resolved;; up = up.parent_path()) {
            if (auto id = folder_id(up))
                chain.push_back(*id);
            if (up.parent_path() == up || up.parent_path().empty())
                break;
        }
    }

    bool holds(const FolderId& id) const { return std::ranges::find(chain, id) != chain.end(); }
};

// Whether one folder is, lies inside, or holds the other.
bool overlap(const FolderPlace& a, const FolderPlace& b)
{
    if (files::starts_with_components(a.resolved, b.resolved) || files::starts_with_components(b.resolved, a.resolved))
        return true;
    return (a.own && b.holds(*a.own)) || (b.own && a.holds(*b.own));
}

std::string site_label(const models::SiteRecord& site)
{
    return site.name.empty() ? site.url : site.name;
}

Status overlap_failure(const models::SiteRecord& site, const models::SiteRecord& other)
{
    return fail("The sync folder " + site.local_root + " overlaps the sync folder of " + site_label(other) + " (" +
                other.local_root + "). Remove one of the two sites and connect it again with a folder of its own (removing a site keeps its files); nothing was changed.");
}

} // namespace

Status check_sync_folder_present(const models::SiteRecord& site)
{
    struct stat info {};
    if (::stat(site.local_root.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return fail(missing_text(site));
        return fail(files::os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode))
        return fail("The sync folder " + site.local_root + " is not a folder. Restore it; nothing was changed.");
    return {};
}

Status check_sync_folder_holds_its_files(db::Connection& conn, const models::SiteRecord& site,
                                         const std::optional<fs::path>& placed)
{
    AMBREL_TRY(check_sync_folder_present(site));
    TrackedFileLook look(site.local_root);
    if (placed && look.inside(placed->string()) && file_there(placed->string()))
        return {};
    bool tracks_any = false;
    bool holds_one = false;
    const auto visit = [&](const std::string& path, const std::optional<std::string>& remote) {
        if (!look.inside(path))
            return true;
        tracks_any = true;
        // Where a refresh moves the file when WordPress trashes or restores its attachment: a
        // refresh ended between its moves and its commit leaves it there.
        holds_one = look.holds_file(path) ||
                    (remote && (look.holds_file(files::media_local_path(site.local_root, *remote).string()) ||
                                look.holds_file(files::trash_media_local_path(site.local_root, *remote).string())));
        return !holds_one;
    };
    AMBREL_TRY(db::each_tracked_path(conn, site.id, visit));
    if (!tracks_any || holds_one)
        return {};
    return fail("The sync folder " + site.local_root + " holds none of " + site_label(site) +
                "'s files. If it is on a drive or card, connect that one; to fill this folder from WordPress "
                "again, remove the site and connect it again with this folder (WordPress keeps its files).");
}

Status check_sync_folder(const models::SiteRecord& site, const std::vector<models::SiteRecord>& sites)
{
    AMBREL_TRY(check_sync_folder_present(site));
    const FolderPlace mine(site.local_root);
    for (const auto& other : sites)
        if (other.id != site.id && overlap(mine, FolderPlace(other.local_root)))
            return overlap_failure(site, other);
    return {};
}

// Another site's folder put in the folder's place is told as such before it is told apart by the
// files it holds.
Status check_sync_folder(db::Connection& conn, const models::SiteRecord& site,
                         const std::optional<fs::path>& placed)
{
    AMBREL_TRY(check_sync_folder(site, AMBREL_TRY(db::list_sites(conn))));
    return check_sync_folder_holds_its_files(conn, site, placed);
}

Status check_sync_folder(AppState& state, const models::SiteRecord& site)
{
    AMBREL_TRY(check_sync_folder_present(site));
    auto guard = AMBREL_TRY(state.db.lock());
    return check_sync_folder(guard.conn(), site);
}

Status check_folder_of_its_own(const std::string& folder, const std::vector<models::SiteRecord>& sites)
{
    const FolderPlace mine(folder);
    for (const auto& site : sites)
        if (overlap(mine, FolderPlace(site.local_root)))
            return fail("The folder " + folder + " overlaps the sync folder of " + site_label(site) + " (" +
                        site.local_root + "). Choose a folder of its own.");
    return {};
}

OtherSiteFolders::OtherSiteFolders(const models::SiteRecord& site, const std::vector<models::SiteRecord>& sites)
    : own_(site)
{
    for (const auto& other : sites)
        if (other.id != site.id)
            if (auto id = folder_id(other.local_root))
                others_.push_back({id->device, id->inode, other});
}

Status OtherSiteFolders::check(const fs::path& folder) const
{
    if (others_.empty())
        return {};
    const auto id = folder_id(folder);
    if (!id)
        return {};
    for (const auto& other : others_)
        if (other.device == id->device && other.inode == id->inode)
            return overlap_failure(own_, other.site);
    return {};
}

} // namespace ambrel::commands
