#pragma once
// Importing files the user chose or dropped: every media file among the given files and folders
// is put into the site's sync folder under a free name (moved when it already lies inside the
// folder, copied from outside) and tracked.

#include <filesystem>
#include <string>
#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// The media candidates among `paths` (folders walked), sorted part by part and without
// duplicates.
std::vector<std::filesystem::path> import_candidates(const std::vector<std::string>& paths);

// Answers the imported items in the order they were handled; an empty list for no paths. Fails
// with "No importable media files were found." when the paths hold no media file.
Result<std::vector<models::MediaItem>> import_files(AppState& state, const std::string& site_id,
                                                    const std::vector<std::string>& paths);

} // namespace ambrel::commands
