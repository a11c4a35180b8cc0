#include "files/io_error.hpp"

#include <cstring>

namespace ambrel::files {

std::string os_error_text(int errnum)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& error)
{
    if (error.category() == std::generic_category() || error.category() == std::system_category())
        return os_error_text(error.value());
    return error.message();
}

} // namespace ambrel::files
