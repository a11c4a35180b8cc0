#include "commands/sites.hpp"

#include <cstddef>
#include <cstdint>

namespace ambrel::commands {

namespace {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence text[pos, pos+len); none when it is not one.
std::optional<char32_t> decode(std::string_view text, std::size_t pos, std::size_t len)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    std::size_t expected = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (expected == 0 || expected != len)
        return std::nullopt;
    char32_t c = expected == 1 ? lead : expected == 2 ? (lead & 0x1F) : expected == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return c;
}

std::size_t sequence_length(unsigned char lead)
{
    return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
}

} // namespace

std::string trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
        if (begin + len > text.size())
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

} // namespace ambrel::commands
