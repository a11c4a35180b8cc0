#pragma once
// The one table of media types by file extension. The folder scan writes an item's
// `mime_type` from it and the upload form sends the same type, so the two never disagree.

#include <optional>
#include <string_view>

namespace ambrel::models {

// The first media type registered for an extension (without the dot, matched without regard
// to ASCII case); none for an empty extension or one the table does not hold.
std::optional<std::string_view> media_type_for_extension(std::string_view extension);

} // namespace ambrel::models
