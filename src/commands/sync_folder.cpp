#include "commands/sync_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <sys/stat.h>

#include "db/folder_identity.hpp"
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

db::FolderIdentity identity_of(const FolderId& id)
{
    return {static_cast<std::int64_t>(id.device), static_cast<std::int64_t>(id.inode)};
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

Status check_sync_folder_identity(db::Connection& conn, const models::SiteRecord& site)
{
    AMBREL_TRY(check_sync_folder_present(site));
    const auto recorded = AMBREL_TRY(db::sync_folder_identity(conn, site.id));
    if (!recorded)
        return {};
    const auto now = folder_id(site.local_root);
    if (!now)
        return check_sync_folder_present(site); // gone since the look above
    if (identity_of(*now) == *recorded)
        return {};
    // Another folder: the site's own when it holds its files (moved or copied with them), or
    // when the site tracks no file it could be mistaken about.
    const auto tracked = AMBREL_TRY(db::tracked_files(conn, site.id, file_there));
    if (!tracked.any || tracked.one_exists)
        return {};
    return fail(missing_text(site));
}

Status record_sync_folder_identity(db::Connection& conn, const models::SiteRecord& site)
{
    const auto now = folder_id(site.local_root);
    if (!now)
        return {};
    const auto identity = identity_of(*now);
    if (AMBREL_TRY(db::sync_folder_identity(conn, site.id)) == identity)
        return {};
    if (!AMBREL_TRY(db::tracked_files(conn, site.id, file_there)).one_exists)
        return {};
    return db::set_sync_folder_identity(conn, site.id, identity);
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

// Another site's folder put in the folder's place is told as such before it is told apart by its
// identity.
Status check_sync_folder(db::Connection& conn, const models::SiteRecord& site)
{
    AMBREL_TRY(check_sync_folder(site, AMBREL_TRY(db::list_sites(conn))));
    return check_sync_folder_identity(conn, site);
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
