#include "commands/download.hpp"

#include <string_view>
#include <utility>

#include "commands/common.hpp"
#include "commands/sync_rules.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "files/content.hpp"
#include "files/moving.hpp"
#include "files/whole_file.hpp"
#include "wp/answer.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUrlMismatch = "Downloaded file did not match the reported WordPress hash.";
constexpr const char* kAttachmentMismatch = "Downloaded WordPress file did not match the reported file hash.";

// Receives a download: the temporary file beside the destination is made when the first
// bytes arrive (so a refused request creates nothing), and reaches the destination only
// through finish().
class DownloadTarget {
public:
    explicit DownloadTarget(fs::path destination) : destination_(std::move(destination)) {}

    Status write(std::string_view chunk)
    {
        AMBREL_TRY(open());
        return writer_->write(chunk);
    }

    wp::BodySink sink()
    {
        return [this](std::string_view chunk) { return write(chunk); };
    }

    // Checks the content against `expected` and renames it into place; answers its hash.
    Result<std::string> finish(const std::optional<std::string>& expected, const char* mismatch)
    {
        AMBREL_TRY(open());
        auto hash = files::sha256_file(writer_->temp_path());
        if (expected && (!hash || *hash != *expected))
            return fail(mismatch);
        if (!hash)
            return fail(std::move(hash).error());
        AMBREL_TRY(writer_->commit());
        return std::move(*hash);
    }

private:
    Status open()
    {
        if (writer_)
            return {};
        AMBREL_TRY(files::ensure_parent(destination_));
        writer_.emplace(AMBREL_TRY(files::WholeFileWriter::create(destination_)));
        return {};
    }

    fs::path destination_;
    std::optional<files::WholeFileWriter> writer_;
};

} // namespace

std::optional<std::string> cache_busted_url(const std::string& url, const std::optional<std::string>& version)
{
    if (wp::is_blank(url))
        return std::nullopt;
    const char* separator = url.find('?') != std::string::npos ? "&" : "?";
    return url + separator + "amrl_v=" + version.value_or("replace");
}

Result<std::string> download_url_to_path(wp::HttpClient& client, const std::string& url,
                                         const fs::path& destination, const std::optional<std::string>& expected_hash)
{
    DownloadTarget target(destination);
    auto response = AMBREL_TRY(wp::fetch_url(client, url, target.sink()));
    if (response.status < 200 || response.status > 299)
        return fail("Download failed with HTTP " + wp::status_text(response.status));
    return target.finish(expected_hash, kUrlMismatch);
}

Result<std::string> download_wordpress_attachment_to_path(wp::HttpClient& client, const models::SiteRecord& site,
                                                          const std::string& password, std::int64_t attachment_id,
                                                          const fs::path& destination,
                                                          const std::optional<std::string>& expected_hash)
{
    DownloadTarget target(destination);
    AMBREL_TRY(wp::download_file_to(client, site.url, site.username, password, attachment_id, target.sink()));
    return target.finish(expected_hash, kAttachmentMismatch);
}

Result<models::MediaItem> download_item(AppState& state, models::MediaItem item)
{
    if (!item.remote_url)
        return fail("This item has no remote URL.");
    if (!item.local_path)
        return fail("This item has no local file path.");
    auto [site, password] = AMBREL_TRY(site_with_password(state, item.site_id));
    const fs::path destination = *item.local_path;

    std::optional<std::string> hash;
    if (item.wp_attachment_id) {
        // The plugin endpoint's failure is not the item's: the media URL is tried next.
        auto fetched = download_wordpress_attachment_to_path(*state.http, site, password, *item.wp_attachment_id,
                                                             destination, item.remote_hash);
        if (fetched)
            hash = std::move(*fetched);
    }
    if (!hash) {
        const std::string url = cache_busted_url(*item.remote_url, item.remote_hash).value_or(*item.remote_url);
        hash = AMBREL_TRY(download_url_to_path(*state.http, url, destination, item.remote_hash));
    }

    const std::string now_text = now();
    item.local_hash = hash;
    item.file_hash = item.remote_hash ? item.remote_hash : hash;
    clear_accepted_difference(item);
    item.local_modified_at = files::modified_at(destination);
    item.last_synced_at = now_text;
    item.sync_status = "synced";
    item.conflict_state.reset();
    item.updated_at = now_text;

    auto guard = AMBREL_TRY(state.db.lock());
    AMBREL_TRY(db::upsert_media(guard.conn(), item));
    // "downloaded" is not a type the activity log keeps; the store decides and drops it.
    AMBREL_TRY(db::insert_event(guard.conn(), item.site_id, item.id, "downloaded", "success",
                                "Downloaded " + item.filename, now_text));
    return item;
}

Result<models::MediaItem> download_media(AppState& state, const std::string& site_id,
                                         const std::string& media_item_id)
{
    models::MediaItem item;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        item = AMBREL_TRY(db::get_media(guard.conn(), site_id, media_item_id));
    }
    return download_item(state, std::move(item));
}

Result<std::vector<models::MediaItem>> download_pending(AppState& state, const std::string& site_id)
{
    std::vector<models::MediaItem> pending;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        pending = AMBREL_TRY(db::list_media_by_status(guard.conn(), site_id, "pending_download"));
    }
    for (auto& item : pending)
        AMBREL_TRY(download_item(state, std::move(item)));
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media(guard.conn(), site_id);
}

} // namespace ambrel::commands
