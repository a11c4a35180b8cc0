/*
 * Gets a local file ready to be uploaded under the extension an attachment already has, and copies
 * finished files into place. The extensions of both names, lower-cased, decide the way: equal ones
 * need no new file, "jpg" against "jpeg" needs a plain copy, and other pairs go through decoding
 * and encoding once the user has agreed. Copies and conversions get their path from the same
 * helper, and the caller owns the file until it hands the path back for removal. Nothing is shared
 * between calls.
 */
#include "commands/replacement.hpp"

#include <system_error>

#include "commands/common.hpp"
#include "commands/image_convert.hpp"
#include "files/io_error.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"
#include "files/whole_file.hpp"
#include "models/ids.hpp"
#include "wp/answer.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

// Only the bytes A to Z change, whatever the locale. Bytes of multi-byte UTF-8 characters are all
// 0x80 or above, so valid text stays valid.
std::string lower_ascii(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The final name of a path: trailing "/" and "." parts are passed over; "..", "." and an
// empty path have none.
std::string_view final_name(std::string_view path)
{
    // For "media/a.jpg/./" the first round drops the last "/" and then the ".", and the second
    // drops the "/" that this uncovered, leaving "media/a.jpg" and so the name "a.jpg".
    for (;;) {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        if (path == ".") {
            path = {};
        } else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..")
        return {};
    return name;
}

} // namespace

std::optional<std::string> file_extension(std::string_view path)
{
    const std::string_view name = final_name(path);
    const auto dot = name.rfind('.');
    // A dot in first place marks a hidden file, so ".png" has no extension, while "a.tar.gz" gives
    // "gz".
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (!files::is_valid_utf8(extension) || wp::is_blank(extension))
        return std::nullopt;
    return lower_ascii(extension);
}

bool equivalent_extensions(std::string_view a, std::string_view b)
{
    const auto is_jpeg = [](std::string_view e) { return e == "jpg" || e == "jpeg"; };
    // The comparison is case-sensitive: both sides are expected as file_extension returns them.
    return a == b || (is_jpeg(a) && is_jpeg(b));
}

fs::path temp_replacement_path(const std::string& extension)
{
    std::error_code error;
    // The error_code form keeps a missing or unusable temporary folder from throwing.
    fs::path folder = fs::temp_directory_path(error);
    if (error)
        folder = "/tmp";
    return folder / ("ambrel-replacement-" + models::new_uuid() + "." + extension);
}

void cleanup_prepared_replacement(const std::optional<fs::path>& prepared)
{
    if (!prepared)
        return;
    std::error_code ignored;
    fs::remove(*prepared, ignored);
}

Result<fs::path> convert_replacement_image(const fs::path& source, const std::string& target_extension)
{
    const auto target_format = image_format_from_extension(target_extension);
    if (!target_format)
        return fail(kCannotConvert);
    const auto source_extension = file_extension(source.native());
    const auto source_format = source_extension ? image_format_from_extension(*source_extension) : std::nullopt;
    if (!source_format)
        return fail(kCannotConvert);

    // Decoding comes before the target path is made, so an unreadable source ends here with
    // nothing written.
    const auto image = AMBREL_TRY(decode_image(source, *source_format));
    const fs::path target = temp_replacement_path(target_extension);
    AMBREL_TRY(encode_image(image, *target_format, target));
    return target;
}

Result<std::optional<fs::path>> prepare_replacement_upload(const fs::path& replacement,
                                                           const std::string& current_filename,
                                                           bool allow_conversion)
{
    const auto current = file_extension(current_filename);
    if (!current)
        return fail(kCurrentNoExtension);
    const auto incoming = file_extension(replacement.native());
    if (!incoming)
        return fail(kReplacementNoExtension);

    // An empty optional is a success, not a failure. "photo.JPG" replacing "photo.jpg" ends here,
    // as case is already folded.
    if (*current == *incoming)
        return std::optional<fs::path>();

    // Stands before the consent check because the bytes stay as they are: there is no conversion
    // to approve.
    if (equivalent_extensions(*current, *incoming)) {
        // A byte-for-byte copy under the current extension; it appears only whole.
        const fs::path copy = temp_replacement_path(*current);
        AMBREL_TRY(files::copy_file_whole(replacement, copy));
        return std::optional<fs::path>(copy);
    }

    if (!allow_conversion)
        return fail("Replacement must keep the same file extension to preserve existing WordPress post URLs. "
                    "Approve conversion to ." +
                    *current + " or add this as new media instead.");
    if (!image_format_from_extension(*current) || !image_format_from_extension(*incoming))
        return fail(kCannotConvert);

    return std::optional<fs::path>(AMBREL_TRY(convert_replacement_image(replacement, *current)));
}

Status place_replacement_file(const fs::path& source, const fs::path& target)
{
    std::error_code error;
    // Links are followed, so a link to a file passes. A missing path or a folder gives false, and
    // this happens before any parent folder is created.
    if (!fs::is_regular_file(source, error))
        return fail(files::path_to_string(source) + " is not a file.");
    if (same_path(files::path_to_string(source), files::path_to_string(target)))
        return {};
    AMBREL_TRY(files::ensure_parent(target));
    return files::copy_file_whole(source, target);
}

} // namespace ambrel::commands
