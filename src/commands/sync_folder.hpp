#pragma once
// The sync folder as every command that reads or writes it must first find it: there, a folder,
// and apart from every other site's sync folder. A drive that is unplugged, or a folder renamed
// away, says nothing about the files in it; two sites that share files would publish each
// other's. A command that finds the folder otherwise fails with the reason and changes nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "db/connection.hpp"
#include "models/records.hpp"
#include "models/result.hpp"

namespace ambrel {
struct AppState;
}

namespace ambrel::commands {

// The site's folder is there and is a folder (links followed). Otherwise
// "The sync folder {path} is missing. Reconnect its drive or restore it; nothing was changed."
// (nothing there, or a link to nothing), "The sync folder {path} is not a folder. Restore it;
// nothing was changed.", or the system's text when it cannot be looked at.
Status check_sync_folder_present(const models::SiteRecord& site);

// Present, and the site's own folder: where the site tracks files in it (rows whose file was read
// and is not known to be gone), one of them is there, at its row's path or where a refresh moves
// it when WordPress trashes or restores its attachment. A folder in which none is there is
// taken for missing, whatever it is: the empty mount point of a drive that is not mounted,
// another card in the same reader, a folder made again where the folder was lost. It fails with
// "The sync folder {path} holds none of {site}'s files. If it is on a drive or card, connect that
// one; to fill this folder from WordPress again, remove the site and connect it again with this
// folder (WordPress keeps its files)." A site that tracks no file yet takes any folder. `placed`,
// when given, is a file a command has just put in the folder for the site, which its row does not
// name yet (a file moved out of Trash): the folder holding it is the site's. The caller holds the
// database lock.
Status check_sync_folder_holds_its_files(db::Connection& conn, const models::SiteRecord& site,
                                         const std::optional<std::filesystem::path>& placed = std::nullopt);

// Present and the site's own folder, and neither the same folder as, inside, nor around the sync
// folder of any other of `sites`: "The sync folder {path} overlaps the sync folder of {name}
// ({their path}). Remove one of the two sites and connect it again with a folder of its own
// (removing a site keeps its files); nothing was changed.". Folders are compared by device and inode of
// each folder on the way up as well as by their resolved paths, so a link, a bind mount or a name
// that differs only in letter case, made since the site was connected, is seen.
Status check_sync_folder(const models::SiteRecord& site, const std::vector<models::SiteRecord>& sites);

// The same, with check_sync_folder_holds_its_files, against every connected site: the caller holds the
// database lock.
Status check_sync_folder(db::Connection& conn, const models::SiteRecord& site,
                         const std::optional<std::filesystem::path>& placed = std::nullopt);

// The same, taking the database lock only to read the sites and the site's files.
Status check_sync_folder(AppState& state, const models::SiteRecord& site);

// A folder a new site would take, against the connected sites: "The folder {path} overlaps the
// sync folder of {name} ({their path}). Choose a folder of its own.". The folder need not exist.
Status check_folder_of_its_own(const std::string& folder, const std::vector<models::SiteRecord>& sites);

// The other sites' sync folders by identity, for the folders a walk of the site's own folder
// meets: a bind mount inside it is found only there.
class OtherSiteFolders {
public:
    OtherSiteFolders(const models::SiteRecord& site, const std::vector<models::SiteRecord>& sites);

    // The failure to answer when `folder` is another site's sync folder; success otherwise.
    Status check(const std::filesystem::path& folder) const;

private:
    struct Entry {
        dev_t device;
        ino_t inode;
        models::SiteRecord site;
    };
    models::SiteRecord own_;
    std::vector<Entry> others_;
};

} // namespace ambrel::commands
