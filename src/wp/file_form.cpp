/*
 * Opens a local file for upload and works out the name, media type and size that its form part
 * needs. file_form opens and inspects the file, keeps a regular one as an open descriptor and
 * reads other readable kinds into memory, then derives name and type from the path. The client
 * later builds the request from those fields, so a finished form has either contents or an open
 * file.
 */
#include "wp/file_form.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "models/media_types.hpp"
#include "wp/answer.hpp"

namespace ambrel::wp {

std::string os_error_text(int code)
{
    char buffer[256];
    // This form of strerror_r returns the text, which need not lie in buffer, so the returned
    // pointer is what counts. On Linux, code 2 gives "No such file or directory (os error 2)".
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

namespace {

bool is_valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// The path's last component, Rust-style: trailing separators and "." steps do not count,
// and a path that ends in ".." or is a root has none.
std::optional<std::string> last_component(const std::filesystem::path& path)
{
    std::string text = path.native();
    for (;;) {
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        // Drops only the dot and leaves the slash for the next round: "/srv/a/./" becomes
        // "/srv/a/.", "/srv/a/", then "/srv/a", and the name is "a".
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
    // A leading dot alone starts no extension: ".png" has none, while "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

} // namespace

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
    // Opening a folder read-only succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode))
        return fail(os_error_text(EISDIR));
    if (S_ISREG(info.st_mode)) {
        // The upload announces and sends this many bytes: later growth is left out, and a file
        // that shrinks below it aborts the transfer.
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
    // A name that is not valid UTF-8 is replaced whole, but the type still comes from the
    // original: such a name ending in ".png" is sent as "upload.bin" with the type looked up for
    // "png".
    form.file_name = name && is_valid_utf8(*name) ? *name : std::string(kFallbackFileName);
    std::string_view extension = name ? extension_of(*name) : std::string_view{};
    std::optional<std::string_view> type;
    if (is_valid_utf8(extension))
        type = models::media_type_for_extension(extension);
    form.media_type = std::string(type.value_or(kFallbackMediaType));
    return form;
}

} // namespace ambrel::wp
