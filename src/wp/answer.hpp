#pragma once
// Addresses of the plugin's endpoints and the texts made from an answer that failed:
// "WordPress returned HTTP {status}: {body}" and its parts.

#include <string>
#include <string_view>
#include <vector>

namespace ambrel::wp {

inline constexpr std::string_view kPluginBase = "/wp-json/ambrel/v1";

// The site URL without its trailing "/" characters, then "/wp-json/ambrel/v1", then `path`.
// Nothing else is trimmed or escaped.
std::string endpoint_url(std::string_view site_url, std::string_view path);

// The standard reason phrase of a status code, or "" for a code without one.
std::string_view reason_phrase(long code);

// "{code} {reason phrase}", or "{code} <unknown status code>".
std::string status_text(long code);

// UTF-8 text of raw bytes, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The error-body excerpt: Unicode white space trimmed from both ends; a result longer than 500
// bytes is cut to its longest beginning of at most 500 bytes that ends on a character boundary,
// followed by "...". Bytes that are not UTF-8 are read as U+FFFD first (see utf8_lossy).
std::string trim_body(std::string_view text);

// True when the text is empty or holds nothing but Unicode white space.
bool is_blank(std::string_view text);

// "WordPress returned HTTP {status}: {excerpt of the body}".
std::string wordpress_status_message(long code, std::string_view body);

// Where a site lives now that a request to it was redirected to another origin, from the
// addresses the request went on to without its credentials (`hops`, in order, as the client
// writes them; not empty). It is the new address of the site itself, not of the endpoint, so
// that the user can connect it there:
// - the last hop whose path still holds the plugin's base "/wp-json/ambrel/v1" gives its origin
//   and the path before that base ("http://127.0.0.1:8080/blog/wp-json/ambrel/v1/media?page=1"
//   gives "http://127.0.0.1:8080/blog"): a site moved to another host, port or path;
// - when none does (the redirect went to a login page or a home page), the last hop's origin
//   and the site URL's own path: the host moved, and the site is taken to keep its place on it.
// The origin is written without user information; query and fragment are dropped.
std::string moved_site_address(std::string_view site_url, const std::vector<std::string>& hops);

// "{site url} redirected to {new address}; your password is not sent to another address.
// Connect the site at {new address}."
std::string moved_site_message(std::string_view site_url, std::string_view new_address);

// Whether a failure's text is moved_site_message's: the request was answered by a redirect to
// another origin.
bool is_moved_site_message(std::string_view text);

} // namespace ambrel::wp
