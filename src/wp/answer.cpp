/*
 * Builds the plugin's addresses and turns a server's answers into text for messages. Bodies go
 * through utf8_lossy() before anything else, which lets decode() read them without checks of its
 * own. Redirect hops are split into origin and path and searched from the last one back for the
 * plugin's base, to tell where the site now lives. The message made from that is later recognised
 * by its wording alone.
 */
#include "wp/answer.hpp"

#include <algorithm>
#include <cstdint>

namespace ambrel::wp {

std::string endpoint_url(std::string_view site_url, std::string_view path)
{
    while (!site_url.empty() && site_url.back() == '/')
        site_url.remove_suffix(1);
    std::string url;
    url.reserve(site_url.size() + kPluginBase.size() + path.size());
    // The path is appended as it stands, with no slash put before it; only the site's own trailing
    // slashes are dropped.
    url.append(site_url).append(kPluginBase).append(path);
    return url;
}

std::string_view reason_phrase(long code)
{
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

std::string status_text(long code)
{
    // An empty phrase marks a code the table lacks: 404 gives "404 Not Found", while 299 gets the
    // placeholder.
    std::string_view phrase = reason_phrase(code);
    return std::to_string(code) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid; `prefix`
// receives how many bytes form the longest start of a valid sequence (at least 1), which is
// what one replacement character stands for.
std::size_t valid_sequence(std::string_view s, std::size_t& prefix)
{
    // Where char is signed, a byte such as 0xE2 would be negative and pass for ASCII below, hence
    // the cast. `s` must not be empty.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    prefix = 1;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // Bounds for the second byte only; some leads narrow them below.
    unsigned char low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms. Like a stray
    // continuation byte, they end in the last branch with a prefix of 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a lower second byte would be an overlong form; after 0xED a higher one would
        // be a surrogate (U+D800 to U+DFFF).
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same for four bytes: 0xF0 with less than 0x90 is overlong, 0xF4 with more than 0x8F
        // lies beyond U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= s.size())
            return 0;
        unsigned char c = byte(i);
        unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi)
            return 0;
        // Grows only past accepted bytes. For E2 82 41 it stops at 2, so those two become one
        // replacement and the "A" after them is kept.
        prefix = i + 1;
    }
    return length;
}

// Decodes the character at `s[i]` of valid UTF-8 and returns its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out)
{
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    char32_t c = b(i);
    if (c < 0x80) { out = c; return 1; }
    // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space. The lead byte alone decides the
    // length, so `i` must stand at the start of a character.
    if (c < 0xE0) { out = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); return 2; }
    if (c < 0xF0) { out = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F); return 3; }
    out = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    return 4;
}

bool is_white_space(char32_t c)
{
    // The zero-width space (U+200B) and the byte order mark (U+FEFF) are not in the list, so they
    // count as text.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    // A first estimate: one bad byte becomes three, so the result can be longer than the input.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t prefix = 1;
        std::size_t length = valid_sequence(bytes, prefix);
        if (length == 0) {
            out.append(kReplacement);
            // The prefix is at least 1, so the loop moves on even over bytes that are all invalid.
            bytes.remove_prefix(prefix);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

std::string trim_body(std::string_view raw)
{
    // Invalid sequences become U+FFFD first, so every step below walks whole characters.
    const std::string valid = utf8_lossy(raw);
    std::string_view text = valid;
    // Leading white space.
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        std::size_t length = decode(text, begin, c);
        if (!is_white_space(c))
            break;
        begin += length;
    }
    // Trailing white space: step back over whole characters.
    std::size_t end = text.size();
    // `begin` is the floor: for a body of nothing but white space it already equals `end`, and the
    // result is empty.
    while (end > begin) {
        std::size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx; the first byte that has not is where the
        // character starts.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t c = 0;
        decode(text, start, c);
        if (!is_white_space(c))
            break;
        end = start;
    }
    std::string_view trimmed = text.substr(begin, end - begin);
    // Counted in bytes, not characters, and without the dots: a shortened text can reach 503
    // bytes.
    constexpr std::size_t kLimit = 500;
    if (trimmed.size() <= kLimit)
        return std::string(trimmed);
    std::size_t cut = kLimit;
    // trimmed[cut] is the first byte to be dropped; if it continues a character, the cut would
    // split that one. With a three-byte character at 499 to 501, the cut goes back from 500 to 499
    // and the whole character is left out.
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(trimmed.substr(0, cut)) + "...";
}

bool is_blank(std::string_view raw)
{
    // An invalid byte becomes U+FFFD, which is not white space, so such a body is not blank; an
    // empty one is.
    const std::string valid = utf8_lossy(raw);
    for (std::size_t at = 0; at < valid.size();) {
        char32_t c = 0;
        at += decode(valid, at, c);
        if (!is_white_space(c))
            return false;
    }
    return true;
}

std::string wordpress_status_message(long code, std::string_view body)
{
    return "WordPress returned HTTP " + status_text(code) + ": " + trim_body(body);
}

namespace {

// An address split into its origin ("scheme://host[:port]", without user information) and its
// path (without query and fragment).
struct AddressParts {
    std::string origin;
    // A view into the address that was split, which must outlive it; the origin is joined from two
    // pieces and so owns its text.
    std::string_view path;
};

AddressParts split_address(std::string_view address)
{
    const std::size_t scheme_end = address.find("://");
    // Without a scheme there is no origin, and all before the query or fragment counts as path.
    if (scheme_end == std::string_view::npos)
        return {"", address.substr(0, address.find_first_of("?#"))};
    const std::size_t authority_start = scheme_end + 3;
    // The host part ends at the first of these marks; the cap at the size covers a bare host,
    // whose path is then empty.
    const std::size_t path_start = std::min(address.find_first_of("/?#", authority_start), address.size());
    std::string_view authority = address.substr(authority_start, path_start - authority_start);
    // The last "@" ends the user information, so a name or password in a hop stays out of the
    // origin and of the message built on it.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view rest = address.substr(path_start);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return {std::string(address.substr(0, authority_start)) + std::string(authority), rest};
}

// Where the plugin's base begins in a path, as a whole segment run; npos when it is not there.
std::size_t plugin_base_at(std::string_view path)
{
    // From the last match back. At 0 the search must end: at - 1 would wrap round to npos and
    // start over from the end of the path.
    for (std::size_t at = path.rfind(kPluginBase); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : path.rfind(kPluginBase, at - 1)) {
        // The base must end the path or be followed by "/", so a longer segment that merely begins
        // like it is passed over.
        const std::size_t end = at + kPluginBase.size();
        if (end == path.size() || path[end] == '/')
            return at;
    }
    return std::string_view::npos;
}

} // namespace

std::string moved_site_address(std::string_view site_url, const std::vector<std::string>& hops)
{
    // The latest hop that still holds the plugin's base decides; what stands before the base is
    // the site's own path. A path of "/blog", the base and more gives the origin with "/blog".
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        const AddressParts parts = split_address(*hop);
        if (const std::size_t at = plugin_base_at(parts.path); at != std::string_view::npos)
            return parts.origin + std::string(parts.path.substr(0, at));
    }
    // No hop holds the base: the last hop's origin is joined with the path the site had before.
    // With no hops at all the origin is empty and that path alone comes back.
    const AddressParts last = split_address(hops.empty() ? std::string_view() : std::string_view(hops.back()));
    std::string_view site_path = split_address(site_url).path;
    while (!site_path.empty() && site_path.back() == '/')
        site_path.remove_suffix(1);
    return last.origin + std::string(site_path);
}

namespace {

// Shared by the message and its test below, so that the two cannot drift apart.
constexpr std::string_view kPasswordNotSent = "; your password is not sent to another address. Connect the site at ";

} // namespace

std::string moved_site_message(std::string_view site_url, std::string_view new_address)
{
    return std::string(site_url) + " redirected to " + std::string(new_address) + std::string(kPasswordNotSent) +
           std::string(new_address) + ".";
}

bool is_moved_site_message(std::string_view text)
{
    // These words are repeated from moved_site_message(): a change there must be made here too, or
    // its messages are no longer recognised.
    return text.find(" redirected to ") != std::string_view::npos &&
           text.find(kPasswordNotSent) != std::string_view::npos;
}

} // namespace ambrel::wp
