#include "commands/adoption.hpp"

#include <algorithm>

#include "db/media.hpp"
#include "files/content.hpp"
#include "files/paths.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

// The hash of the regular file at the path: known already for its version, or read now (and
// then kept). None when nothing readable is there.
std::optional<std::string> current_hash(const fs::path& path, files::KnownHashes& known)
{
    const auto version = files::file_version(path);
    if (!version)
        return std::nullopt;
    if (auto found = known.find(*version); found != known.end())
        return found->second;
    auto hash = files::sha256_file(path);
    if (!hash)
        return std::nullopt;
    known.emplace(*version, *hash);
    return std::move(*hash);
}

// Whether the unlinked row may take the attachment whose bytes have this hash.
bool row_holds(const db::UnlinkedRow& candidate, const std::string& hash, files::KnownHashes& known,
               const ItemBusy& busy)
{
    const auto& row = candidate.item;
    if (busy && busy(row.id))
        return false; // its own upload links it when it ends
    if (row.sync_status != "pending_upload" && row.sync_status != "deleted_on_remote")
        return false;
    // An upload of these bytes whose answer never came: this may well be its attachment, wherever
    // the file went meanwhile.
    if (candidate.in_flight && candidate.in_flight->kind == db::kUploadInFlight && candidate.in_flight->hash == hash)
        return true;
    return row.local_path && current_hash(*row.local_path, known) == hash;
}

} // namespace

fs::path attachment_name_path(const models::SiteRecord& site, const models::RemoteMediaItem& remote)
{
    return remote.status == "trash" ? files::trash_media_local_path(site.local_root, remote.relative_path)
                                    : files::media_local_path(site.local_root, remote.relative_path);
}

std::optional<fs::path> laid_out_file(const models::SiteRecord& site, const models::RemoteMediaItem& remote)
{
    if (remote.status == "trash" || remote.relative_path.find('\0') != std::string::npos)
        return std::nullopt;
    std::string relative;
    for (const auto part : files::path_components(remote.relative_path)) {
        if (part == "/" || part == ".")
            continue; // a leading slash or dot: the path is taken below the folder all the same
        if (part == "..")
            return std::nullopt;
        relative += relative.empty() ? "" : "/";
        relative += part;
    }
    if (relative.empty())
        return std::nullopt;
    fs::path path = fs::path(site.local_root) / relative;
    if (files::is_in_trash(site.local_root, path) || files::same_components(path, attachment_name_path(site, remote)))
        return std::nullopt;
    const auto version = files::file_version(path);
    if (!version || (remote.filesize && *remote.filesize != version->size) || !files::is_media_candidate(path) ||
        !files::resolves_inside(path, site.local_root))
        return std::nullopt;
    return path;
}

Result<Adoption> adoption_for(db::Connection& conn, const models::SiteRecord& site,
                              const models::RemoteMediaItem& remote, const std::optional<std::string>& bytes_hash,
                              files::KnownHashes& known, const ItemBusy& busy)
{
    Adoption adoption;
    if (!bytes_hash)
        return adoption;
    const fs::path named = attachment_name_path(site, remote);
    const std::string named_text = files::path_to_string(named);

    if (remote.status != "trash") {
        auto candidates = AMBREL_TRY(db::unlinked_media_with_hash(conn, site.id, *bytes_hash));
        // The row at the attachment's own name first, then any other.
        std::stable_partition(candidates.begin(), candidates.end(),
                              [&](const db::UnlinkedRow& c) { return c.item.local_path == named_text; });
        for (auto& candidate : candidates)
            if (row_holds(candidate, *bytes_hash, known, busy)) {
                adoption.row = std::move(candidate.item);
                return adoption;
            }
    }

    // A file no row tracks (a tracked one's row decides) at its name, else at its place in
    // WordPress's layout.
    const auto untracked_with_bytes = [&](const fs::path& path) -> Result<bool> {
        if (AMBREL_TRY(db::find_media_by_local_path(conn, site.id, files::path_to_string(path))))
            return false;
        return current_hash(path, known) == bytes_hash;
    };
    if (AMBREL_TRY(untracked_with_bytes(named))) {
        adoption.file = named;
        return adoption;
    }
    if (const auto laid_out = laid_out_file(site, remote))
        if (AMBREL_TRY(untracked_with_bytes(*laid_out)))
            adoption.file = *laid_out;
    return adoption;
}

Result<std::optional<models::MediaItem>> waiting_file_with_bytes(db::Connection& conn, const models::SiteRecord& site,
                                                                 const std::string& hash, files::KnownHashes& known,
                                                                 const ItemBusy& busy)
{
    for (auto& candidate : AMBREL_TRY(db::unlinked_media_with_hash(conn, site.id, hash))) {
        const auto& row = candidate.item;
        if (candidate.in_flight || row.sync_status != "pending_upload" || !row.local_path || (busy && busy(row.id)))
            continue;
        if (current_hash(*row.local_path, known) == hash)
            return std::optional<models::MediaItem>(std::move(candidate.item));
    }
    return std::optional<models::MediaItem>();
}

} // namespace ambrel::commands
