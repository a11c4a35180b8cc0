#include "commands/sites.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include <sys/stat.h>

#include "commands/sync_folder.hpp"
#include "credentials/keychain.hpp"
#include "db/events.hpp"
#include "db/sites.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "models/ids.hpp"
#include "state/app_state.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

namespace {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The length of the UTF-8 sequence a lead byte begins; 0 for a byte that begins none.
std::size_t sequence_length(unsigned char lead)
{
    return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
}

// Decodes text[pos, pos+len) when it is exactly one UTF-8 sequence; none otherwise.
std::optional<char32_t> decode(std::string_view text, std::size_t pos, std::size_t len)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (len == 0 || sequence_length(lead) != len)
        return std::nullopt;
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (next & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[len])
        return std::nullopt; // an over-long form (e.g. C0 A0 for a space) is no character
    return c;
}

// Creates the folder and every missing parent. A folder that already exists is fine; a
// file in the way is not ("File exists (os error 17)").
Status create_folder_all(const std::filesystem::path& folder)
{
    if (folder.empty() || ::mkdir(folder.c_str(), 0777) == 0)
        return {};
    int error = errno;
    if (error == ENOENT && folder.parent_path() != folder) {
        AMBREL_TRY(create_folder_all(folder.parent_path()));
        if (::mkdir(folder.c_str(), 0777) == 0)
            return {};
        error = errno;
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(folder, ignored))
        return {};
    return fail(files::os_error_text(error));
}

} // namespace

std::string trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
        if (len == 0 || begin + len > text.size())
            break;
        const auto c = decode(text, begin, len);
        if (!c || !is_white_space(*c))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over continuation bytes to the lead byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto c = decode(text, start, end - start);
        if (!c || !is_white_space(*c))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

Result<std::string> normalize_site_url(std::string_view text)
{
    std::string url = trim_white_space(text);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.empty())
        return fail(kEnterSiteUrl);
    if (url.starts_with("http://") || url.starts_with("https://"))
        return url;
    return "https://" + url;
}

std::optional<std::string> non_empty_string(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    std::string trimmed = trim_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

Result<models::SiteRecord> connect_site(AppState& state, const models::ConnectSiteInput& input)
{
    const std::string url = AMBREL_TRY(normalize_site_url(input.site_url));
    const std::string folder = trim_white_space(input.local_root);
    if (folder.empty())
        return fail(kChooseSyncFolder);
    // The user name the credentials are proved with is the one kept with the site.
    const std::string username = trim_white_space(input.username);
    const auto others = AMBREL_TRY(list_sites(state));
    AMBREL_TRY(check_folder_of_its_own(folder, others));

    const auto status = AMBREL_TRY(wp::fetch_status(*state.http, url));
    AMBREL_TRY(wp::list_media_page(*state.http, url, username, input.application_password, 1, 1, "active"));

    const std::filesystem::path root(folder);
    AMBREL_TRY(files::check_no_nul(root));
    AMBREL_TRY(create_folder_all(root));
    AMBREL_TRY(create_folder_all(root / files::kTrashFolder));

    const std::string timestamp = models::utc_now();
    models::SiteRecord site{
        .id = models::new_uuid(),
        .name = status.site_name,
        .url = url,
        .local_root = folder,
        .username = username,
        .site_icon_url = non_empty_string(status.site_icon_url),
        .created_at = timestamp,
        .updated_at = timestamp,
    };
    AMBREL_TRY(credentials::save(site.id, site.username, input.application_password));

    // A site that cannot be stored must not leave its password behind in the keychain. The
    // keychain is asked again only after the lock is given back.
    bool row_stored = false;
    const auto stored = [&]() -> Status {
        auto guard = AMBREL_TRY(state.db.lock());
        // Again under the lock: a site connected meanwhile may have taken the folder.
        const auto sites = AMBREL_TRY(db::list_sites(guard.conn()));
        AMBREL_TRY(check_folder_of_its_own(folder, sites));
        AMBREL_TRY(db::upsert_site(guard.conn(), site));
        row_stored = true;
        // "site_connected" is not an activity-log type: the store keeps nothing.
        AMBREL_TRY(db::insert_event(guard.conn(), site.id, std::nullopt, "site_connected", "success",
                                    "WordPress site connected", timestamp));
        return {};
    }();
    if (!stored) {
        if (!row_stored)
            (void)credentials::remove(site.id, site.username);
        return fail(stored.error());
    }
    return site;
}

Result<std::vector<models::SiteRecord>> list_sites(AppState& state)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_sites(guard.conn());
}

namespace {

// Deletes the keychain items of removed sites, one after another, each remembered in the store
// until the keychain confirms. An item the keychain keeps (no service, a locked keyring, no answer
// in time) is reported on standard error and stays remembered for the next start.
void forget_credentials(AppState& state, const std::vector<db::CredentialRemoval>& removals, const std::string& whose)
{
    for (const auto& removal : removals) {
        if (auto removed = credentials::remove(removal.site_id, removal.username); !removed) {
            std::fprintf(stderr,
                         "Ambrel: the password of %s stays in the keychain (account %s): %s; removing it is tried "
                         "again at the next start\n",
                         whose.c_str(), credentials::account_for(removal.site_id, removal.username).c_str(),
                         removed.error().c_str());
            continue;
        }
        auto guard = state.db.lock();
        if (!guard || !db::clear_credential_removal(guard->conn(), removal))
            std::fprintf(stderr, "Ambrel: the keychain item of account %s is removed but still listed as pending\n",
                         credentials::account_for(removal.site_id, removal.username).c_str());
    }
}

} // namespace

Status remove_site(AppState& state, const std::string& site_id)
{
    models::SiteRecord site;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        site = AMBREL_TRY(db::get_site(guard.conn(), site_id));
        // An item that cannot even be addressed keeps the site: nothing changes.
        AMBREL_TRY(credentials::check_account(site.id, site.username));
        // The row goes and the keychain item is remembered as still to delete, together: a
        // process that ends before the keychain answers leaves the deletion to its next start.
        auto transaction = AMBREL_TRY(db::Transaction::begin(guard.conn()));
        AMBREL_TRY(db::delete_site(guard.conn(), site_id));
        AMBREL_TRY(db::add_credential_removal(guard.conn(), {site.id, site.username}));
        AMBREL_TRY(transaction.commit());
    }
    // The keychain may be slow, locked or gone: it is asked after the lock is given back and
    // off the caller's (the window's) thread.
    state.background.start([&state, removal = db::CredentialRemoval{site.id, site.username}, name = site.name] {
        forget_credentials(state, {removal}, "the removed site \"" + name + "\"");
    });
    return {};
}

Status resume_credential_removals(AppState& state)
{
    std::vector<db::CredentialRemoval> removals;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        removals = AMBREL_TRY(db::list_credential_removals(guard.conn()));
    }
    if (!removals.empty())
        state.background.start(
            [&state, removals = std::move(removals)] { forget_credentials(state, removals, "a removed site"); });
    return {};
}

Result<std::vector<models::SiteRecord>> refresh_site_icons(AppState& state)
{
    const auto sites = AMBREL_TRY(list_sites(state));
    for (const auto& site : sites) {
        auto status = wp::fetch_status(*state.http, site.url);
        if (!status)
            continue;
        auto icon = non_empty_string(status->site_icon_url);
        if (icon == site.site_icon_url)
            continue;
        auto guard = AMBREL_TRY(state.db.lock());
        // The site may have been removed while its status was asked: it stays removed.
        auto current = db::get_site(guard.conn(), site.id);
        if (!current) {
            if (current.error() == db::kNoRows)
                continue;
            return fail(std::move(current).error());
        }
        current->site_icon_url = std::move(icon);
        current->updated_at = models::utc_now();
        AMBREL_TRY(db::upsert_site(guard.conn(), *current));
    }
    return list_sites(state);
}

} // namespace ambrel::commands
