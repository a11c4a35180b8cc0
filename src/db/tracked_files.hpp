#pragma once
// The files a site tracks in its sync folder, which a folder must hold to be taken for it
// (commands::check_sync_folder).

#include <functional>
#include <optional>
#include <string>

#include "db/connection.hpp"

namespace ambrel::db {

// Hands `visit` the local path and the WordPress path (remote_path, when known) of each row of
// the site whose file was read and is not known to be gone (a local path and a local hash, and
// not "pending_delete"), in no given order, until `visit` answers false.
Status each_tracked_path(Connection& conn, const std::string& site_id,
                         const std::function<bool(const std::string& local_path,
                                                  const std::optional<std::string>& remote_path)>& visit);

} // namespace ambrel::db
