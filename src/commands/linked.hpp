#pragma once
// The guard of every command that changes an existing WordPress attachment (metadata,
// replacement, trash, restore, permanent delete): the item must be linked to one.

#include <cstdint>

#include "models/records.hpp"
#include "models/result.hpp"

namespace ambrel::commands {

inline constexpr const char* kNotLinked = "This item is not linked to a WordPress attachment.";

// The item's attachment id, or "This item is not linked to a WordPress attachment.".
inline Result<std::int64_t> linked_attachment_id(const models::MediaItem& item)
{
    if (!item.wp_attachment_id)
        return fail(kNotLinked);
    return *item.wp_attachment_id;
}

} // namespace ambrel::commands
