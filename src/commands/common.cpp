/*
 * Pairs database reads with keychain lookups, compares local paths, and guards which names in a
 * sync folder may be written or removed. The lookups copy rows out under the database lock and ask
 * the keychain once it is released. A name search tests the desired path and then numbered ones,
 * weighing the row stored for a path before what lies on disk. Removal resolves both the path and
 * the sync folder to canonical form before anything is deleted, so links and ".." cannot lead
 * outside the folder.
 */
#include "commands/common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "credentials/keychain.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/content.hpp"
#include "files/io_error.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"
#include "files/whole_file.hpp"
#include "models/ids.hpp"
#include "wp/answer.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxNumberedName = 999;
constexpr const char* kOutsideFolder = "Refusing to delete a file outside the selected local folder.";

Result<fs::path> canonical_path(const fs::path& path)
{
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error)
        return fail(files::os_error_text(error));
    return resolved;
}

// Whether a regular file (not a link) lies at the path holding one of the given contents.
bool holds_one_of(const fs::path& path, const std::vector<std::string>& contents)
{
    // With no known contents, the default for callers, the answer comes without touching the disk
    // or hashing a file.
    if (contents.empty())
        return false;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    auto hash = files::sha256_file(path);
    // A file that cannot be read counts as holding something else, so its name stays taken.
    return hash && std::ranges::find(contents, *hash) != contents.end();
}

// The row decides before the disk does. The item's own row frees the path, a row linked to an
// attachment blocks it even when its file is missing, and an unlinked row gives way only if the
// file there holds one of `own_contents`. Without a row, the path is free when it is the item's
// current one, when nothing lies there, or when the file holds such contents.
Result<bool> candidate_is_free(db::Connection& conn, const models::SiteRecord& site, const fs::path& candidate,
                               const std::optional<std::string>& own_item_id,
                               const std::optional<std::string>& current_path,
                               const std::vector<std::string>& own_contents)
{
    // The application's own temporary names are never given to a file: the start-up clean-up
    // could take it for one left by an earlier run.
    if (files::is_whole_file_temp_name(candidate.filename().native()))
        return false;
    const std::string text = files::path_to_string(candidate);
    auto row = AMBREL_TRY(db::find_media_by_local_path(conn, site.id, text));
    if (row) {
        if (own_item_id && *own_item_id == row->id)
            return true;
        return !row->wp_attachment_id && holds_one_of(candidate, own_contents);
    }
    if (current_path && same_path(*current_path, text))
        return true;
    return !files::something_at(candidate) || holds_one_of(candidate, own_contents);
}

} // namespace

Result<SiteWithPassword> site_with_password(AppState& state, const std::string& site_id)
{
    models::SiteRecord site;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        site = AMBREL_TRY(db::get_site(guard.conn(), site_id));
    }
    std::string password = AMBREL_TRY(credentials::load(site.id, site.username));
    return SiteWithPassword{std::move(site), std::move(password)};
}

Result<SitePasswordItem> site_password_item(AppState& state, const std::string& site_id,
                                            const std::string& media_item_id)
{
    models::SiteRecord site;
    models::MediaItem item;
    {
        // Both records are read under one hold of the lock, so no other holder can change the item
        // between the two reads.
        auto guard = AMBREL_TRY(state.db.lock());
        site = AMBREL_TRY(db::get_site(guard.conn(), site_id));
        item = AMBREL_TRY(db::get_media(guard.conn(), site_id, media_item_id));
    }
    std::string password = AMBREL_TRY(credentials::load(site.id, site.username));
    return SitePasswordItem{std::move(site), std::move(password), std::move(item)};
}

std::string now()
{
    return models::utc_now();
}

bool same_path(const std::string& a, const std::string& b)
{
    const fs::path path_a(a), path_b(b);
    // The system calls stop at a NUL, so a path holding one would resolve as its shorter beginning
    // and could match the wrong file. Such paths are compared by their parts only.
    if (files::check_no_nul(path_a) && files::check_no_nul(path_b)) {
        std::error_code error_a, error_b;
        fs::path canonical_a = fs::canonical(path_a, error_a);
        fs::path canonical_b = fs::canonical(path_b, error_b);
        if (!error_a && !error_b)
            return canonical_a == canonical_b;
    }
    return files::same_components(path_a, path_b);
}

Result<fs::path> available_site_path(db::Connection& conn, const models::SiteRecord& site, const fs::path& desired,
                                     const std::optional<std::string>& own_item_id,
                                     const std::optional<std::string>& current_path,
                                     const std::vector<std::string>& own_contents)
{
    AMBREL_TRY(files::check_no_nul(desired));
    if (AMBREL_TRY(candidate_is_free(conn, site, desired, own_item_id, current_path, own_contents)))
        return desired;
    // Up to 1000 names are tried, the desired one included. If "a.jpg" and "a-1.jpg" are taken,
    // "a-2.jpg" is the answer once it is free; after 999 the search fails rather than going on.
    for (unsigned n = 1; n <= kMaxNumberedName; ++n) {
        fs::path candidate = files::numbered_path(desired, n);
        if (AMBREL_TRY(candidate_is_free(conn, site, candidate, own_item_id, current_path, own_contents)))
            return candidate;
    }
    return fail("Could not find a free local filename for " + files::path_to_string(desired) + ".");
}

Status remove_local_file_in_site(const models::SiteRecord& site, const std::string& path_text)
{
    const fs::path path(path_text);
    AMBREL_TRY(files::check_no_nul(path));
    AMBREL_TRY(files::check_no_nul(site.local_root));
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so no file can be there either.
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return fail(files::os_error_text(errno));
    }
    // Canonical forms are compared because the text alone misleads: with the root /data/lib, the
    // path /data/lib/../x.jpg begins with the root yet resolves to /data/x.jpg and is refused.
    const fs::path resolved = AMBREL_TRY(canonical_path(path));
    const fs::path root = AMBREL_TRY(canonical_path(site.local_root));
    if (!files::starts_with_components(resolved, root))
        return fail(kOutsideFolder);

    // A link is removed itself: what it points to may be another tracked file. The link's
    // own place must lie inside the folder too.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        // A bare file name has an empty parent, which cannot be resolved, so "." stands in. Only
        // the parent is resolved and the name is appended as it is; resolving the whole path would
        // give the link's target instead.
        fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        fs::path link = AMBREL_TRY(canonical_path(parent)) / path.filename();
        if (!files::starts_with_components(link, root))
            return fail(kOutsideFolder);
        return files::remove_entry(link);
    }
    return files::remove_entry(resolved);
}

bool refused_by_wordpress(const std::string& message)
{
    // The decision rests on the start of the message text: "WordPress returned HTTP 404" counts as
    // refused, "WordPress returned HTTP 502" does not. Rewording those messages elsewhere changes
    // what callers take as having had no effect.
    return message.starts_with("WordPress returned HTTP 4") || message.starts_with("error following redirect") ||
           wp::is_moved_site_message(message);
}

} // namespace ambrel::commands
