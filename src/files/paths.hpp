#pragma once
// Names and paths in a site's sync folder: where an attachment's file lies, whether a path
// is in the "Trash" subfolder, path texts, and which files the folder scan takes.
//
// Paths are compared part by part, never as string prefixes: /Site-old is not inside /Site.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/result.hpp"

namespace ambrel::files {

inline constexpr const char* kTrashFolder = "Trash";
inline constexpr const char* kFallbackName = "media-file";
// The longest file name, in bytes, that the file systems of a sync folder take.
inline constexpr std::size_t kMaxNameBytes = 255;

// The last name of a relative path from the plugin; "media-file" when there is none or it
// is blank. Never contains "/" and is never "." or "..". A NUL character becomes "_". A name
// longer than a file name may be is shortened (fit_file_name).
std::string filename_from_relative_path(std::string_view relative_path);

// The name unchanged when it fits in kMaxNameBytes; otherwise its stem cut at a character
// boundary so that the stem and the extension fit.
std::string fit_file_name(std::string_view name);

// The sync folder joined with that name; the trash path puts "Trash" between them.
std::filesystem::path media_local_path(std::string_view sync_root, std::string_view relative_path);
std::filesystem::path trash_media_local_path(std::string_view sync_root, std::string_view relative_path);

// Whether the path lies in the folder's "Trash" subfolder (or is it), links not resolved.
bool is_in_trash(std::string_view sync_root, const std::filesystem::path& path);

// The same test against one sync folder for many paths: the folder's parts are split once, and a
// path is compared part by part as it is read, without copies.
class TrashFolder {
public:
    explicit TrashFolder(std::string_view sync_root);
    bool contains(std::string_view path) const;

private:
    std::vector<std::string> parts_;
};

// The path relative to the sync folder with "/" between names; empty for the folder itself,
// none for a path outside it.
std::optional<std::string> relative_upload_path(const std::filesystem::path& sync_root,
                                                const std::filesystem::path& path);

// The path's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_to_string(const std::filesystem::path& path);
std::string to_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A regular file (links followed) with a UTF-8 name that is not hidden and not "Thumbs.db".
bool is_media_candidate(const std::filesystem::path& path);

// Whether both paths resolve (links followed) and the first's canonical path lies in the second's.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// True when both paths exist and resolve to the same canonical path.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The parts of a path as they are compared: the root "/" if any, then each name. Empty and
// "." parts are dropped (a leading "." of a relative path is kept), so a//b, a/./b and
// a/b/ have the same parts as a/b.
std::vector<std::string_view> path_components(std::string_view path);
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` starts with every part of `root`, without resolving anything.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& root);

// The n-th numbered variant of a path: "{parent}/{stem}-{n}.{extension}", or
// "{parent}/{stem}-{n}" without extension; the stem is "media-file" when there is none or it
// is not UTF-8, and a non-UTF-8 extension is dropped. The stem is shortened (at a character
// boundary) when the name would not fit in kMaxNameBytes.
std::filesystem::path numbered_path(const std::filesystem::path& desired, unsigned n);

// Whether anything, a dangling link included, lies at the path.
bool something_at(const std::filesystem::path& path);

// Fails with "file name contained an unexpected NUL byte" for a path that holds a NUL.
Status check_no_nul(const std::filesystem::path& path);

} // namespace ambrel::files
