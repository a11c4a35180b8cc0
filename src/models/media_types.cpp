/*
 * Maps a file extension to its media type by binary search over a table built at compile time. The
 * table is read-only and its order is checked during compilation, so a lookup needs no set-up and
 * shares no changing state. A query is rejected by length first, then lowered in a local copy,
 * searched for and compared for equality, because the search alone yields only a position.
 */
#include "models/media_types.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace ambrel::models {
namespace {

// Both views point at string literals, which lets the whole table be a constant and lets a type be
// handed out without copying.
struct MediaTypeEntry {
    // Lookup lowers only the query, so an entry holding a capital letter here could not be
    // matched.
    std::string_view extension;  // lower case, without the dot
    std::string_view type;
};

// Sorted by extension; each extension has one entry, its first registered type. The types
// already stored for local items (e.g. "audio/m4a", "application/x-gzip", "text/xml") stay
// as they were, so a rescan does not rewrite them.
constexpr std::array kMediaTypes = std::to_array<MediaTypeEntry>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apng", "image/apng"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dot", "application/msword"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/x-gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"jxl", "image/jxl"},
    {"key", "application/vnd.apple.keynote"},
    {"m4a", "audio/m4a"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/mid"},
    {"midi", "audio/mid"},
    {"mka", "audio/x-matroska"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"qt", "video/quicktime"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
});

// Looks for a neighbouring pair whose left extension is greater than or equal to the right one;
// finding none proves strictly ascending order, which rules out duplicates too. Order is by
// character code: digits come before letters, and "jpe", "jpeg", "jpg" is correct.
static_assert(std::ranges::adjacent_find(kMediaTypes, std::ranges::greater_equal{}, &MediaTypeEntry::extension) ==
                  kMediaTypes.end(),
              "the media-type table must stay sorted by extension, one entry each");

// Taken from the table itself, so it follows when entries are added; at present "numbers" sets it
// to 7.
constexpr std::size_t kLongestExtension = std::ranges::max(kMediaTypes, {}, [](const MediaTypeEntry& entry) {
                                              return entry.extension.size();
                                          }).extension.size();

} // namespace

std::optional<std::string_view> media_type_for_extension(std::string_view extension)
{
    // An extension longer than the longest entry cannot match, so an eight-letter one is turned
    // away before anything is copied.
    if (extension.empty() || extension.size() > kLongestExtension)
        return std::nullopt;
    std::string lower(extension);
    // Only A to Z change, whatever the locale; bytes of non-ASCII text stay as they are and match
    // no entry.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Gives the first entry not less than the key: "jpf" lands on "jpg", and "zzz" runs off the
    // end.
    auto found = std::ranges::lower_bound(kMediaTypes, std::string_view(lower), {}, &MediaTypeEntry::extension);
    // The end test must come first, since the end iterator may not be dereferenced.
    if (found == kMediaTypes.end() || found->extension != lower)
        return std::nullopt;
    // The view refers to the table's literal, not to `lower`, so it stays valid after the return.
    return found->type;
}

} // namespace ambrel::models
