#include "wp/file_form.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "wp/answer.hpp"

namespace ambrel::wp {

std::string os_error_text(int code)
{
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

namespace {

struct MediaTypeEntry {
    std::string_view extension;
    std::string_view type;
};

// Lower-case extensions, sorted; the type listed is the first one registered for it.
constexpr std::array kMediaTypes = {
    MediaTypeEntry{"3g2", "video/3gpp2"},
    MediaTypeEntry{"3gp", "video/3gpp"},
    MediaTypeEntry{"7z", "application/x-7z-compressed"},
    MediaTypeEntry{"aac", "audio/aac"},
    MediaTypeEntry{"ai", "application/postscript"},
    MediaTypeEntry{"aif", "audio/aiff"},
    MediaTypeEntry{"aiff", "audio/aiff"},
    MediaTypeEntry{"apng", "image/apng"},
    MediaTypeEntry{"avi", "video/x-msvideo"},
    MediaTypeEntry{"avif", "image/avif"},
    MediaTypeEntry{"bmp", "image/bmp"},
    MediaTypeEntry{"css", "text/css"},
    MediaTypeEntry{"csv", "text/csv"},
    MediaTypeEntry{"doc", "application/msword"},
    MediaTypeEntry{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    MediaTypeEntry{"eps", "application/postscript"},
    MediaTypeEntry{"epub", "application/epub+zip"},
    MediaTypeEntry{"flac", "audio/flac"},
    MediaTypeEntry{"flv", "video/x-flv"},
    MediaTypeEntry{"gif", "image/gif"},
    MediaTypeEntry{"gz", "application/gzip"},
    MediaTypeEntry{"heic", "image/heic"},
    MediaTypeEntry{"heif", "image/heif"},
    MediaTypeEntry{"htm", "text/html"},
    MediaTypeEntry{"html", "text/html"},
    MediaTypeEntry{"ico", "image/x-icon"},
    MediaTypeEntry{"jfif", "image/jpeg"},
    MediaTypeEntry{"jpe", "image/jpeg"},
    MediaTypeEntry{"jpeg", "image/jpeg"},
    MediaTypeEntry{"jpg", "image/jpeg"},
    MediaTypeEntry{"js", "text/javascript"},
    MediaTypeEntry{"json", "application/json"},
    MediaTypeEntry{"jxl", "image/jxl"},
    MediaTypeEntry{"key", "application/vnd.apple.keynote"},
    MediaTypeEntry{"m4a", "audio/mp4"},
    MediaTypeEntry{"m4v", "video/x-m4v"},
    MediaTypeEntry{"md", "text/markdown"},
    MediaTypeEntry{"mid", "audio/midi"},
    MediaTypeEntry{"midi", "audio/midi"},
    MediaTypeEntry{"mkv", "video/x-matroska"},
    MediaTypeEntry{"mov", "video/quicktime"},
    MediaTypeEntry{"mp3", "audio/mpeg"},
    MediaTypeEntry{"mp4", "video/mp4"},
    MediaTypeEntry{"mpeg", "video/mpeg"},
    MediaTypeEntry{"mpg", "video/mpeg"},
    MediaTypeEntry{"numbers", "application/vnd.apple.numbers"},
    MediaTypeEntry{"odp", "application/vnd.oasis.opendocument.presentation"},
    MediaTypeEntry{"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    MediaTypeEntry{"odt", "application/vnd.oasis.opendocument.text"},
    MediaTypeEntry{"oga", "audio/ogg"},
    MediaTypeEntry{"ogg", "audio/ogg"},
    MediaTypeEntry{"ogv", "video/ogg"},
    MediaTypeEntry{"opus", "audio/opus"},
    MediaTypeEntry{"pages", "application/vnd.apple.pages"},
    MediaTypeEntry{"pdf", "application/pdf"},
    MediaTypeEntry{"png", "image/png"},
    MediaTypeEntry{"ppt", "application/vnd.ms-powerpoint"},
    MediaTypeEntry{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    MediaTypeEntry{"psd", "image/vnd.adobe.photoshop"},
    MediaTypeEntry{"rar", "application/vnd.rar"},
    MediaTypeEntry{"rtf", "application/rtf"},
    MediaTypeEntry{"svg", "image/svg+xml"},
    MediaTypeEntry{"svgz", "image/svg+xml"},
    MediaTypeEntry{"tar", "application/x-tar"},
    MediaTypeEntry{"tif", "image/tiff"},
    MediaTypeEntry{"tiff", "image/tiff"},
    MediaTypeEntry{"ttf", "font/ttf"},
    MediaTypeEntry{"txt", "text/plain"},
    MediaTypeEntry{"wav", "audio/wav"},
    MediaTypeEntry{"weba", "audio/webm"},
    MediaTypeEntry{"webm", "video/webm"},
    MediaTypeEntry{"webp", "image/webp"},
    MediaTypeEntry{"wma", "audio/x-ms-wma"},
    MediaTypeEntry{"wmv", "video/x-ms-wmv"},
    MediaTypeEntry{"woff", "font/woff"},
    MediaTypeEntry{"woff2", "font/woff2"},
    MediaTypeEntry{"xls", "application/vnd.ms-excel"},
    MediaTypeEntry{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    MediaTypeEntry{"xml", "application/xml"},
    MediaTypeEntry{"zip", "application/zip"},
};

static_assert(std::ranges::is_sorted(kMediaTypes, {}, &MediaTypeEntry::extension));

bool is_valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// The path's last component, Rust-style: trailing separators and "." steps do not count,
// and a path that ends in ".." or is a root has none.
std::optional<std::string> last_component(const std::filesystem::path& path)
{
    std::string text = path.native();
    for (;;) {
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        if (text.size() >= 2 && text.ends_with("/."))
            text.resize(text.size() - 1);
        else
            break;
    }
    std::size_t slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return name;
}

std::string_view extension_of(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

} // namespace

std::optional<std::string_view> media_type_for_extension(std::string_view extension)
{
    if (extension.empty() || extension.size() > 16)
        return std::nullopt;
    std::string lower(extension);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto found = std::ranges::lower_bound(kMediaTypes, std::string_view(lower), {},
                                          &MediaTypeEntry::extension);
    if (found == kMediaTypes.end() || found->extension != lower)
        return std::nullopt;
    return found->type;
}

std::string escape_form_file_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size() + 8);
    for (char c : name) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    return out;
}

std::string FileForm::file_name_without_line_breaks() const
{
    std::string out;
    out.reserve(file_name.size());
    for (char c : file_name) {
        if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

std::string FileForm::part_headers() const
{
    return "Content-Disposition: form-data; name=\"" + std::string(kFormField) + "\"; filename=\"" +
           escape_form_file_name(file_name) + "\"\r\nContent-Type: " + media_type + "\r\n";
}

Result<FileForm> file_form(const std::filesystem::path& path)
{
    FileForm form;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error_text(errno));
    form.file = files::UniqueFd(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(os_error_text(errno));
    if (S_ISDIR(info.st_mode))
        return fail(os_error_text(EISDIR));
    if (S_ISREG(info.st_mode)) {
        form.size = static_cast<std::uint64_t>(info.st_size);
    } else {
        // A pipe or device has no size to announce: read what it gives now.
        std::string bytes;
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return fail(os_error_text(errno));
            }
            if (got == 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        form.size = bytes.size();
        form.contents = std::move(bytes);
        form.file.reset();
    }

    auto name = last_component(path);
    form.file_name = name && is_valid_utf8(*name) ? *name : std::string(kFallbackFileName);
    std::string_view extension = name ? extension_of(*name) : std::string_view{};
    std::optional<std::string_view> type;
    if (is_valid_utf8(extension))
        type = media_type_for_extension(extension);
    form.media_type = std::string(type.value_or(kFallbackMediaType));
    return form;
}

} // namespace ambrel::wp
