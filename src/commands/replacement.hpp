#pragma once
// Preparing the file that replaces an attachment's file. WordPress keeps the attachment's file
// name, so the new file must carry the current extension: it is sent as it is (same
// extension), copied under the current extension ("jpg" against "jpeg"), converted into the
// current image format when the user allowed it, or refused. Copies and conversions live in
// the system's temporary folder as "ambrel-replacement-{uuid}.{extension}".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/result.hpp"

namespace ambrel::commands {

inline constexpr const char* kCurrentNoExtension = "Current media filename has no extension.";
inline constexpr const char* kReplacementNoExtension = "Replacement file has no extension.";
inline constexpr const char* kCannotConvert = "This image format cannot be converted automatically.";

// The extension of a name or path: what follows the last "." of the final name, when that
// name has a dot that is not its first character. None when it is not UTF-8 or is blank;
// otherwise lower-cased as it stands.
std::optional<std::string> file_extension(std::string_view path);

// "jpg" and "jpeg" name the same format; otherwise only equal extensions do.
bool equivalent_extensions(std::string_view a, std::string_view b);

// None: upload the replacement as it is. A path: a temporary file made here, which the
// caller removes with cleanup_prepared_replacement once done.
Result<std::optional<std::filesystem::path>> prepare_replacement_upload(const std::filesystem::path& replacement,
                                                                        const std::string& current_filename,
                                                                        bool allow_conversion);

// Decodes the source by its own extension and writes it as the target extension's format
// into a new temporary file. Nothing is left behind on failure.
Result<std::filesystem::path> convert_replacement_image(const std::filesystem::path& source,
                                                        const std::string& target_extension);

// "{temporary folder}/ambrel-replacement-{uuid}.{extension}", fresh on every call; nothing
// is created.
std::filesystem::path temp_replacement_path(const std::string& extension);

// Removes the prepared file, if any; every failure is ignored.
void cleanup_prepared_replacement(const std::optional<std::filesystem::path>& prepared);

// Copies the source over the target (creating missing folders); the target appears only
// whole. Nothing to do when both are the same path; "{source} is not a file." when the
// source is not a regular file.
Status place_replacement_file(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace ambrel::commands
