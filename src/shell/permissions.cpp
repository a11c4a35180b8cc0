/*
 * Decides whether a request of the page may go ahead, answering an empty Status or a failure that
 * says why. The checks keep no state between calls, and only the path check reads the file system.
 * Window labels and URLs go through the same glob matcher; the check of fetched commands builds on
 * is_own_page, while check_operation takes that verdict from its caller.
 */
#include "shell/permissions.hpp"

#include "shell/bridge.hpp"
#include "shell/context.hpp"

#include <algorithm>
#include <system_error>

namespace ambrel::shell {

namespace fs = std::filesystem;

PermissionSet default_permissions()
{
    // window_set_title is left out, so check_operation refuses it under this set.
    return PermissionSet{
        .windows = {"main"},
        .operations = {std::string(op::dialog_open), std::string(op::dialog_save), std::string(op::dialog_message),
                       std::string(op::dialog_ask), std::string(op::open_url), std::string(op::open_path),
                       std::string(op::reveal_item), std::string(op::event_listen), std::string(op::event_unlisten)},
        .url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"},
    };
}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Greedy matching with one point to come back to: the last "*" seen.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the literal case, so a "*" in the pattern is a wildcard even where the
        // text has a "*" too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last "*" takes one more character and matching restarts behind it.
            // With "a*bc" on "abbc", "c" fails against the second "b", so the star takes the first
            // "b" and "bc" then fits.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up; stars left over match nothing, so "mailto:*" accepts a bare "mailto:".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

Status check_operation(const PermissionSet& set, std::string_view operation, std::string_view window_label,
                       bool own_page)
{
    if (!own_page)
        return fail(std::string(operation) + " not allowed: the page is not the application's own");
    const bool window_ok = std::ranges::any_of(set.windows, [&](const auto& p) { return glob_match(p, window_label); });
    if (!window_ok)
        return fail(std::string(operation) + " not allowed on window \"" + std::string(window_label) + "\"");
    if (std::ranges::find(set.operations, operation) == set.operations.end())
        return fail(std::string(operation) + " not allowed: it is not in the permission set");
    return {};
}

Status check_url(const PermissionSet& set, std::string_view url)
{
    if (std::ranges::any_of(set.url_patterns, [&](const auto& p) { return glob_match(p, url); }))
        return {};
    return fail("Not allowed to open the URL " + std::string(url) +
                ": only mailto:, tel:, http:// and https:// addresses are opened");
}

bool is_own_page(std::string_view page_address, const std::optional<std::string>& dev_url)
{
    if (page_address.starts_with(std::string(kAppOrigin) + "/"))
        return true;
    return dev_url && page_address.starts_with(*dev_url);
}

Status check_fetched_command(std::string_view page_address, std::optional<std::string_view> origin,
                             const std::optional<std::string>& dev_url)
{
    // The origin of the page the web view shows, when it is the application's own.
    std::string page_origin;
    // Asked without the development address first, so that reaching the next branch's body proves
    // dev_url has a value.
    if (is_own_page(page_address, std::nullopt)) {
        page_origin = kAppOrigin;
    } else if (is_own_page(page_address, dev_url)) {
        const std::size_t host = dev_url->find("://");
        page_origin = dev_url->substr(0, dev_url->find('/', host == std::string::npos ? 0 : host + 3));
    } else {
        return fail(kNotOwnPage);
    }
    if (origin && *origin != page_origin)
        return fail(kNotOwnPage);
    return {};
}

Status check_path_in_scope(const fs::path& path, std::span<const fs::path> folders)
{
    const auto refused = [&] {
        return fail("Not allowed to open " + path.string() + ": it lies outside every connected site's sync folder");
    };
    if (!path.is_absolute())
        return refused();
    std::error_code error;
    // Resolves links and ".." before comparing; the path's last parts need not exist.
    const fs::path target = fs::weakly_canonical(path, error);
    if (error)
        return refused();
    for (const auto& folder : folders) {
        if (folder.empty() || !folder.is_absolute())
            continue;
        const fs::path root = fs::weakly_canonical(folder, error);
        if (error)
            continue;
        // Walks both paths by component, so "/data/site" does not take in "/data/site-old". The
        // path is inside once the root's components run out.
        auto r = root.begin();
        auto t = target.begin();
        for (; r != root.end() && t != target.end() && *r == *t; ++r, ++t) {}
        // A trailing separator leaves an empty last component on the root.
        if (r != root.end() && r->empty() && std::next(r) == root.end())
            ++r;
        if (r == root.end())
            return {};
    }
    return refused();
}

} // namespace ambrel::shell
