#pragma once
// Files already in the sync folder that hold an attachment's bytes belong to it: a second
// computer, a reinstall or a restored backup connects to a folder that holds the library, and an
// upload whose answer was lost left its file behind unlinked. The refresh links such a file to
// the attachment it lists instead of downloading a second copy, and the folder scan links a new
// file to an attachment whose own file is missing instead of uploading it again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "files/file_version.hpp"
#include "models/plugin.hpp"
#include "models/records.hpp"
#include "models/result.hpp"

namespace ambrel::commands {

// Whether an upload or a replacement of the item runs now (in this process).
using ItemBusy = std::function<bool(const std::string& media_item_id)>;

// What takes a listed attachment that no row is linked to.
struct Adoption {
    // An unlinked row that holds its bytes (or sent them in an upload whose answer was lost).
    std::optional<models::MediaItem> row;
    // Else a file no row tracks at the attachment's own name in the folder (or in "Trash"), or
    // at its place in WordPress's layout (laid_out_file), holding its bytes.
    std::optional<std::filesystem::path> file;
};

// Where an attachment's file goes in the sync folder, or in its "Trash" subfolder while the
// attachment is in the WordPress trash, when nothing else decides.
std::filesystem::path attachment_name_path(const models::SiteRecord& site, const models::RemoteMediaItem& remote);

// The media file at the attachment's place in WordPress's own layout below the sync folder (its
// relative path as listed: a copy of the site's uploads folder holds it there), of the
// attachment's size when WordPress reports one. None for an attachment in the trash, and for a
// path that is the attachment's name path, lies in "Trash" or leaves the folder (by ".." or by
// a link).
std::optional<std::filesystem::path> laid_out_file(const models::SiteRecord& site,
                                                   const models::RemoteMediaItem& remote);

// For an attachment that no row is linked to. `bytes_hash`: the hash of its bytes as WordPress
// reported it, or as read from WordPress; none when unknown, and then nothing is adopted.
// `known`: local files hashed already, by version; files hashed here are added. An unlinked row
// is taken only for a live attachment, never while its own upload runs, and only while its file
// holds the bytes (or while its last upload of those bytes has an unknown outcome). The caller
// holds the database lock.
Result<Adoption> adoption_for(db::Connection& conn, const models::SiteRecord& site,
                              const models::RemoteMediaItem& remote, const std::optional<std::string>& bytes_hash,
                              files::KnownHashes& known, const ItemBusy& busy);

// An unlinked row waiting for its upload whose file holds these bytes, those of an attachment
// just read from WordPress: that file is the attachment's own. None while the row's upload runs
// or has an unknown outcome (the refresh settles those). The caller holds the database lock.
Result<std::optional<models::MediaItem>> waiting_file_with_bytes(db::Connection& conn, const models::SiteRecord& site,
                                                                 const std::string& hash, files::KnownHashes& known,
                                                                 const ItemBusy& busy);

} // namespace ambrel::commands
