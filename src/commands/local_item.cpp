#include "commands/local_item.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "commands/sync_rules.hpp"
#include "files/content.hpp"
#include "files/paths.hpp"
#include "models/ids.hpp"

namespace ambrel::commands {

namespace {

struct MimeEntry {
    std::string_view extension; // lower case, without the dot
    std::string_view type;
};

// The first registered type of each extension, sorted by extension.
constexpr std::array kMimeTypes = std::to_array<MimeEntry>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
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
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"m4a", "audio/m4a"},
    {"m4v", "video/x-m4v"},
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
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"qt", "video/quicktime"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
});

constexpr bool sorted_by_extension()
{
    for (std::size_t i = 1; i < kMimeTypes.size(); ++i)
        if (!(kMimeTypes[i - 1].extension < kMimeTypes[i].extension))
            return false;
    return true;
}
static_assert(sorted_by_extension(), "the MIME table must stay sorted by extension");

std::optional<std::string> timestamp_of(const struct timespec& when)
{
    using namespace std::chrono;
    return models::format_utc(system_clock::time_point(duration_cast<system_clock::duration>(seconds(when.tv_sec))));
}

} // namespace

LocalFileFacts local_file_facts(std::string hash, const std::optional<struct stat>& info)
{
    LocalFileFacts facts;
    facts.hash = std::move(hash);
    if (info) {
        facts.filesize = static_cast<std::uint64_t>(info->st_size);
        facts.modified_at = timestamp_of(info->st_mtim);
    }
    return facts;
}

Result<LocalFileFacts> read_local_file(const std::filesystem::path& path)
{
    auto hashed = AMBREL_TRY(files::sha256_file_and_stat(path));
    return local_file_facts(std::move(hashed.hash), hashed.info);
}

std::optional<std::string> mime_type_for_path(const std::filesystem::path& path)
{
    const std::string dotted = path.extension().native();
    if (dotted.size() < 2 || !files::is_valid_utf8(dotted))
        return std::nullopt;
    std::string extension = dotted.substr(1);
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    auto found = std::ranges::lower_bound(kMimeTypes, std::string_view(extension), {}, &MimeEntry::extension);
    if (found == kMimeTypes.end() || found->extension != extension)
        return std::nullopt;
    return std::string(found->type);
}

std::string local_computed_status(const models::MediaItem* existing, const std::string& local_hash)
{
    if (!existing)
        return "pending_upload";
    if (existing->sync_status == "deleted_on_remote")
        return "deleted_on_remote";
    if (!existing->wp_attachment_id)
        return "pending_upload";
    const auto& remote = existing->remote_hash;
    const auto& base = existing->file_hash;
    if (remote && *remote == local_hash)
        return "synced";
    if (!base)
        return "pending_replace";
    if (*base == local_hash)
        return "pending_download";
    if (remote && *remote == *base)
        return "pending_replace";
    return "conflict";
}

namespace {

// Sets a field, noting whether its value changed.
template <class Field, class Value>
void update(Field& field, Value&& value, bool& changed)
{
    if (field == value)
        return;
    field = std::forward<Value>(value);
    changed = true;
}

// Writes the evaluation of the file into `item`: the stored row (`stored`), or a new row that
// holds only its own id, metadata and created_at. Answers whether it changed anything but the
// write times; the caller sets those.
bool apply_evaluation(models::MediaItem& item, bool stored, const std::string& site_id,
                      const std::filesystem::path& path, const std::string& relative_path, LocalFileFacts facts,
                      const std::string& now, bool& synced)
{
    const models::MediaItem* existing = stored ? &item : nullptr;
    const std::string computed = local_computed_status(existing, facts.hash);
    const std::optional<std::string> no_hash;
    AcceptedDifference accepted =
        accepted_difference_state(existing, computed, facts.hash, existing ? item.remote_hash : no_hash, now);
    synced = accepted.sync_status == "synced";

    bool changed = false;
    update(item.site_id, site_id, changed);
    update(item.local_path, files::path_to_string(path), changed);
    if (!item.remote_path)
        update(item.remote_path, relative_path, changed);
    const std::string name = path.filename().native();
    update(item.filename, !name.empty() && files::is_valid_utf8(name) ? name : std::string("media-file"), changed);
    update(item.mime_type, mime_type_for_path(path), changed);
    if (synced)
        update(item.file_hash, facts.hash, changed);
    update(item.local_hash, std::move(facts.hash), changed);
    update(item.filesize, facts.filesize, changed);
    update(item.local_modified_at, std::move(facts.modified_at), changed);
    update(item.conflict_state, std::nullopt, changed);
    update(item.sync_status, std::move(accepted.sync_status), changed);
    update(item.ignored_local_hash, std::move(accepted.ignored_local_hash), changed);
    update(item.ignored_remote_hash, std::move(accepted.ignored_remote_hash), changed);
    update(item.ignored_status, std::move(accepted.ignored_status), changed);
    update(item.ignored_at, std::move(accepted.ignored_at), changed);
    return changed;
}

} // namespace

bool reevaluate_local_item(models::MediaItem& row, const std::string& site_id, const std::filesystem::path& path,
                           const std::string& relative_path, LocalFileFacts facts, const std::string& now)
{
    bool synced = false;
    if (!apply_evaluation(row, true, site_id, path, relative_path, std::move(facts), now, synced))
        return false;
    if (synced)
        row.last_synced_at = now;
    row.updated_at = now;
    return true;
}

models::MediaItem media_item_from_facts(const std::string& site_id, const std::filesystem::path& path,
                                        const std::string& relative_path, std::optional<models::MediaItem> existing,
                                        LocalFileFacts facts, const std::string& now)
{
    models::MediaItem item;
    if (existing) {
        item = std::move(*existing); // keeps the id, link, remote fields, metadata and created_at
    } else {
        item.id = models::new_uuid();
        item.alt_text = item.caption = item.description = "";
        item.created_at = now;
    }
    bool synced = false;
    (void)apply_evaluation(item, existing.has_value(), site_id, path, relative_path, std::move(facts), now, synced);
    if (synced)
        item.last_synced_at = now;
    item.updated_at = now;
    return item;
}

Result<models::MediaItem> media_item_from_local(const models::SiteRecord& site, const std::filesystem::path& path,
                                                const std::string& relative_path,
                                                std::optional<models::MediaItem> existing)
{
    auto facts = read_local_file(path);
    if (!facts)
        return fail(std::move(facts).error()); // the existing item is dropped with it
    return media_item_from_facts(site.id, path, relative_path, std::move(existing), std::move(*facts),
                                 models::utc_now());
}

} // namespace ambrel::commands
