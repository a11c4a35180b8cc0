#pragma once
// The multipart form with which a local file is sent to the plugin: one part named "file"
// carrying the file's name, its media type (models/media_types.hpp) and its bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/unique_fd.hpp"
#include "models/result.hpp"

namespace ambrel::wp {

// The one part of the form. The file is opened when the form is built and its bytes are read
// from disk while the request is sent (a regular file is never held in memory whole); any
// other kind of file is read into `contents` at once.
struct FileForm {
    std::string file_name;    // last path component, or "upload.bin"
    std::string media_type;   // from the extension, or "application/octet-stream"
    files::UniqueFd file;
    std::uint64_t size = 0;
    std::optional<std::string> contents;

    // The part's header lines, each ending in CRLF:
    //   Content-Disposition: form-data; name="file"; filename="{escaped name}"
    //   Content-Type: {media type}
    std::string part_headers() const;

    // The file name with carriage return and line feed written as %0D and %0A (the client
    // adds the backslashes before \ and " itself when it writes the header).
    std::string file_name_without_line_breaks() const;
};

inline constexpr std::string_view kFormField = "file";
inline constexpr std::string_view kFallbackFileName = "upload.bin";
inline constexpr std::string_view kFallbackMediaType = "application/octet-stream";

// Builds the form for the file at `path`. Fails with the file-system error's text
// ("{description} (os error {code})") when the file is missing, a folder, or unreadable.
Result<FileForm> file_form(const std::filesystem::path& path);

// The file name as it is written inside the filename parameter: backslash and double quote
// get a backslash before them; carriage return and line feed become %0D and %0A, so a name
// can never start a header line of its own.
std::string escape_form_file_name(std::string_view name);

// The text of an operating-system error: "{description} (os error {code})".
std::string os_error_text(int code);

} // namespace ambrel::wp
