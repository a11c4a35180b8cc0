/*
 * Splits, compares, builds and checks paths, mostly as plain bytes without touching the disk. Path
 * splitting and the trash test both read through ComponentReader, so they agree on what a part is.
 * Built names are shortened in fitted_name, at boundaries found by utf8_sequence, which also
 * drives the UTF-8 checks and conversion. Only is_media_candidate, resolves_inside, same_file and
 * something_at ask the file system. Parts are views into the caller's text, which must outlive
 * them.
 */
#include "files/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "files/io_error.hpp"

namespace ambrel::files {

namespace fs = std::filesystem;

namespace {

// The final name of a path when it is a real name (not "..", not the root).
std::optional<std::string_view> final_name(std::string_view path)
{
    // Empty parts are already dropped, so "a/b/" yields "b".
    auto parts = path_components(path);
    if (parts.empty())
        return std::nullopt;
    std::string_view last = parts.back();
    if (last == "/" || last == "." || last == "..")
        return std::nullopt;
    return last;
}

// Length of the valid UTF-8 sequence at the start of `bytes`, or the negative length of
// the longest invalid prefix that counts as one replaced sequence.
int utf8_sequence(std::string_view bytes)
{
    // Callers pass at least one byte, since the lead byte is read without a size check.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    int width;
    // Some leads narrow the second byte's range: E0 and F0 to refuse overlong forms, ED to refuse
    // surrogates, F4 to stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    if (bytes.size() < 2 || byte(1) < low || byte(1) > high)
        return -1;
    for (int i = 2; i < width; ++i) {
        // The bytes before the bad one form the invalid piece. For E2 82 41 the loop stops at i =
        // 2 and answers -2, so 41 is then read afresh as "A".
        if (bytes.size() <= static_cast<std::size_t>(i) || byte(i) < 0x80 || byte(i) > 0xBF)
            return -i;
    }
    return width;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the text holds only Unicode white space (no-break and ideographic spaces too).
bool is_blank(std::string_view text)
{
    while (!text.empty()) {
        const int n = utf8_sequence(text);
        // Invalid bytes count as visible content, so such a name is not blank.
        if (n < 0)
            return false;
        char32_t c = static_cast<unsigned char>(text[0]);
        if (n > 1) {
            // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three,
            // 0x07 for four. E3 80 80 gives 3, then 0xC0, then 0x3000, the ideographic space.
            c &= 0x7Fu >> n;
            for (int i = 1; i < n; ++i)
                c = (c << 6) | (static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) & 0x3Fu);
        }
        if (!is_white_space(c))
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The longest start of `bytes` of at most `limit` bytes that splits no UTF-8 sequence (an
// invalid byte run counts as one piece, as it is replaced when shown).
std::string_view cut_to(std::string_view bytes, std::size_t limit)
{
    std::size_t kept = 0;
    while (kept < bytes.size()) {
        const int n = utf8_sequence(bytes.substr(kept));
        const std::size_t width = static_cast<std::size_t>(n < 0 ? -n : n);
        // A piece that would cross the limit is left out whole: "abcé" is 5 bytes, and a limit of
        // 4 keeps "abc".
        if (kept + width > limit)
            break;
        kept += width;
    }
    return bytes.substr(0, kept);
}

// A name's stem and its suffix ("." and the last extension, or empty).
std::pair<std::string_view, std::string_view> split_extension(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    // A dot at the start opens a hidden name, not an extension: ".profile" is all stem, while
    // "a.tar.gz" splits into "a.tar" and ".gz".
    if (dot == std::string_view::npos || dot == 0)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// "{stem}{marker}{suffix}", its stem cut when the whole would be longer than a file name may
// be. An extension too long to keep (more than half of that) is cut as part of the stem.
std::string fitted_name(std::string_view stem, std::string_view marker, std::string_view suffix)
{
    std::string name = std::string(stem) + std::string(marker) + std::string(suffix);
    if (name.size() <= kMaxNameBytes)
        return name;
    // Past this test the suffix has at most 127 bytes, which with the short markers used here
    // keeps the unsigned subtraction below from wrapping. In this branch the marker goes last, so
    // the cut cannot remove it and numbered names stay distinct.
    if (suffix.size() > kMaxNameBytes / 2) {
        const std::string whole = std::string(stem) + std::string(suffix);
        return std::string(cut_to(whole, kMaxNameBytes - marker.size())) + std::string(marker);
    }
    // A 300-byte stem with "-12" and ".jpg" is cut to at most 255 - 3 - 4 = 248 bytes.
    return std::string(cut_to(stem, kMaxNameBytes - marker.size() - suffix.size())) + std::string(marker) +
           std::string(suffix);
}

} // namespace

std::string fit_file_name(std::string_view name)
{
    auto [stem, suffix] = split_extension(name);
    return fitted_name(stem, "", suffix);
}

namespace {

// Reads the parts of a path one at a time, as path_components lists them.
class ComponentReader {
public:
    explicit ComponentReader(std::string_view path) : path_(path) {}

    // The next part; none at the end.
    std::optional<std::string_view> next()
    {
        // A run of leading slashes gives one "/" part, and reading goes on at the first name, or
        // at the end when there is none.
        if (i_ == 0 && first_ && !path_.empty() && path_.front() == '/') {
            first_ = false;
            i_ = path_.find_first_not_of('/');
            if (i_ == std::string_view::npos)
                i_ = path_.size();
            return std::string_view("/");
        }
        while (i_ < path_.size()) {
            std::size_t end = path_.find('/', i_);
            if (end == std::string_view::npos)
                end = path_.size();
            const std::string_view part = path_.substr(i_, end - i_);
            // Taken before i_ and first_ move on. It keeps the "." of "./a" but not that of
            // "/./a", where the root was read first.
            const bool leading = i_ == 0 && first_;
            // This may step one past the end, which the loop condition tolerates.
            i_ = end + 1;
            first_ = false;
            if (!part.empty() && (part != "." || leading))
                return part;
        }
        return std::nullopt;
    }

private:
    std::string_view path_;
    std::size_t i_ = 0;
    bool first_ = true; // nothing read yet
};

} // namespace

std::vector<std::string_view> path_components(std::string_view path)
{
    std::vector<std::string_view> parts;
    ComponentReader reader(path);
    while (const auto part = reader.next())
        parts.push_back(*part);
    return parts;
}

bool same_components(const fs::path& a, const fs::path& b)
{
    return path_components(a.native()) == path_components(b.native());
}

bool starts_with_components(const fs::path& path, const fs::path& root)
{
    auto parts = path_components(path.native());
    auto prefix = path_components(root.native());
    // The size test must come first, because std::equal reads as many parts of the path as the
    // prefix has. An empty root matches every path.
    return prefix.size() <= parts.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

std::string filename_from_relative_path(std::string_view relative_path)
{
    // Without its leading slashes the text has no root part, and one made of slashes alone takes
    // the fallback name.
    std::size_t start = relative_path.find_first_not_of('/');
    if (start == std::string_view::npos)
        return kFallbackName;
    auto name = final_name(relative_path.substr(start));
    if (!name || is_blank(*name))
        return kFallbackName;
    std::string result(*name);
    // One byte replaces one byte, so the length that fit_file_name checks is unaffected.
    std::replace(result.begin(), result.end(), '\0', '_');
    return fit_file_name(result);
}

fs::path media_local_path(std::string_view sync_root, std::string_view relative_path)
{
    // Folders in the relative path are dropped: "2024/05/a.jpg" lies directly in the sync folder
    // as "a.jpg".
    return fs::path(sync_root) / filename_from_relative_path(relative_path);
}

fs::path trash_media_local_path(std::string_view sync_root, std::string_view relative_path)
{
    return fs::path(sync_root) / kTrashFolder / filename_from_relative_path(relative_path);
}

bool is_in_trash(std::string_view sync_root, const fs::path& path)
{
    return TrashFolder(sync_root).contains(path.native());
}

TrashFolder::TrashFolder(std::string_view sync_root)
{
    const fs::path trash = fs::path(sync_root) / kTrashFolder;
    // The parts are copied into strings because the views point into the local `trash`.
    for (const auto part : path_components(trash.native()))
        parts_.emplace_back(part);
}

bool TrashFolder::contains(std::string_view path) const
{
    ComponentReader reader(path);
    // Reading stops at the first difference or after the folder's last part, however long the path
    // is. A path that ends early yields none, which equals no part.
    for (const auto& part : parts_)
        if (reader.next() != std::optional<std::string_view>(part))
            return false;
    return true;
}

std::optional<std::string> relative_upload_path(const fs::path& sync_root, const fs::path& path)
{
    auto parts = path_components(path.native());
    auto prefix = path_components(sync_root.native());
    if (prefix.size() > parts.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin()))
        return std::nullopt;
    std::string relative;
    for (std::size_t i = prefix.size(); i < parts.size(); ++i) {
        if (!relative.empty())
            relative += '/';
        // Invalid bytes are replaced here, so the result may not lead back to the file's real
        // name.
        relative += to_utf8_lossy(parts[i]);
    }
    return relative;
}

bool is_valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        int n = utf8_sequence(bytes);
        if (n < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        int n = utf8_sequence(bytes);
        if (n > 0) {
            text.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            // U+FFFD takes three bytes and may stand for a single one, so the text can outgrow the
            // reserved size.
            text += "\xEF\xBF\xBD";
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return text;
}

std::string path_to_string(const fs::path& path)
{
    return to_utf8_lossy(path.native());
}

bool is_media_candidate(const fs::path& path)
{
    if (!check_no_nul(path))
        return false;
    std::error_code error;
    // With an error code passed, a missing or unreadable file answers false instead of throwing.
    if (!fs::is_regular_file(path, error))
        return false;
    auto name = final_name(path.native());
    // Reading the first character needs no size check, as path parts are not empty.
    return name && is_valid_utf8(*name) && name->front() != '.' && *name != "Thumbs.db";
}

bool resolves_inside(const fs::path& path, const fs::path& folder)
{
    // canonical needs an existing path, so a missing file or folder answers false. The folder
    // itself counts as inside.
    std::error_code path_error, folder_error;
    const fs::path canonical_path = fs::canonical(path, path_error);
    const fs::path canonical_folder = fs::canonical(folder, folder_error);
    return !path_error && !folder_error && starts_with_components(canonical_path, canonical_folder);
}

bool same_file(const fs::path& a, const fs::path& b)
{
    if (!check_no_nul(a) || !check_no_nul(b))
        return false;
    std::error_code error_a, error_b;
    fs::path canonical_a = fs::canonical(a, error_a);
    fs::path canonical_b = fs::canonical(b, error_b);
    // Paths are compared, not inodes: two hard links to one file count as different files.
    return !error_a && !error_b && canonical_a == canonical_b;
}

fs::path numbered_path(const fs::path& desired, unsigned n)
{
    std::string_view stem = kFallbackName;
    std::string_view suffix;
    if (auto name = final_name(desired.native())) {
        auto [name_stem, name_suffix] = split_extension(*name);
        // Stem and suffix are tested apart, so one can be kept when the other is not UTF-8.
        if (is_valid_utf8(name_suffix))
            suffix = name_suffix;
        if (is_valid_utf8(name_stem))
            stem = name_stem;
    }
    const std::string file = fitted_name(stem, "-" + std::to_string(n), suffix);
    // A trailing slash leaves no filename, and the first parent_path only strips that slash. For
    // "a/b/" the second step reaches "a", giving "a/b-1" for n = 1.
    fs::path parent = desired.has_filename() ? desired.parent_path() : desired.parent_path().parent_path();
    return parent.empty() ? fs::path(file) : parent / file;
}

bool something_at(const fs::path& path)
{
    // A path that cannot be used counts as taken, so it is not offered as a free name.
    if (!check_no_nul(path))
        return true;
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0)
        return true;
    // Only these two errors show that nothing is there. Others, such as a refused permission,
    // leave it open and count as occupied.
    return errno != ENOENT && errno != ENOTDIR;
}

Status check_no_nul(const fs::path& path)
{
    if (path.native().find('\0') != std::string::npos)
        return fail(kNulInPath);
    return {};
}

} // namespace ambrel::files
