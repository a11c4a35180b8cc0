#include "files/moving.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files/content.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "files/rename.hpp"
#include "files/whole_file.hpp"

namespace ambrel::files {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxNumberedName = 999;

bool is_regular_following_links(const fs::path& path)
{
    std::error_code error;
    return check_no_nul(path) && fs::is_regular_file(path, error);
}

} // namespace

Status ensure_parent(const fs::path& path)
{
    AMBREL_TRY(check_no_nul(path));
    fs::path parent = path.parent_path();
    if (parent.empty())
        return {};
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return fail(os_error_text(error));
    return {};
}

Status remove_entry(const fs::path& path)
{
    AMBREL_TRY(check_no_nul(path));
    if (::unlink(path.c_str()) != 0)
        return fail(os_error_text(errno));
    return {};
}

Result<bool> rename_or_copy(const fs::path& source, const fs::path& target)
{
    AMBREL_TRY(check_no_nul(source));
    AMBREL_TRY(check_no_nul(target));
    if (auto renamed = rename_no_replace(source, target))
        return *renamed;
    if (!AMBREL_TRY(copy_file_whole_no_replace(source, target)))
        return false;
    AMBREL_TRY(remove_entry(source));
    return true;
}

namespace {

// Where a move of `source` towards `target` may land, the numbered names counted by `n`
// (0: the target itself).
struct Landing {
    fs::path path;
    unsigned n = 0;
};

// The first numbered name after `after` at which nothing lies.
Result<Landing> next_free_name(const fs::path& target, unsigned after)
{
    for (unsigned n = after + 1; n <= kMaxNumberedName; ++n) {
        fs::path candidate = numbered_path(target, n);
        if (!something_at(candidate))
            return Landing{std::move(candidate), n};
    }
    return fail("Could not find a free trash filename for " + path_to_string(target) + ".");
}

Result<Landing> first_landing(const fs::path& source, const fs::path& target)
{
    // A temporary name of ours is never a file's final name (see is_whole_file_temp_name).
    if (is_whole_file_temp_name(target.filename().native()))
        return next_free_name(target, 0);
    if (!something_at(target))
        return Landing{target, 0};
    // A dangling link at the target has no content to compare: it only takes the name.
    std::error_code target_error;
    if (is_regular_following_links(source) && fs::exists(target, target_error)) {
        std::string source_hash = AMBREL_TRY(sha256_file(source));
        std::string target_hash = AMBREL_TRY(sha256_file(target));
        if (source_hash == target_hash) {
            AMBREL_TRY(remove_entry(source));
            return Landing{target, 0};
        }
    }
    return next_free_name(target, 0);
}

} // namespace

Result<fs::path> available_target_path(const fs::path& source, const fs::path& target)
{
    auto landing = AMBREL_TRY(first_landing(source, target));
    return std::move(landing.path);
}

Status place_file_in_sync_root(const fs::path& source, const fs::path& target, const fs::path& sync_root)
{
    if (!is_regular_following_links(source))
        return fail(path_to_string(source) + " is not a file.");
    AMBREL_TRY(check_no_nul(target));
    if (same_file(source, target))
        return {};
    bool inside = resolves_inside(source, sync_root);
    if (!something_at(target)) {
        AMBREL_TRY(ensure_parent(target));
        const bool placed = inside ? AMBREL_TRY(rename_or_copy(source, target))
                                   : AMBREL_TRY(copy_file_whole_no_replace(source, target));
        if (placed)
            return {};
        // A file appeared at the target meanwhile: it is compared like one that was there.
    }
    std::string source_hash = AMBREL_TRY(sha256_file(source));
    std::string target_hash = AMBREL_TRY(sha256_file(target));
    if (source_hash != target_hash)
        return fail(path_to_string(target) + " already exists with different contents.");
    if (inside)
        return remove_entry(source);
    return {};
}

Result<std::optional<fs::path>> move_file(const fs::path& source, const fs::path& target)
{
    AMBREL_TRY(check_no_nul(source));
    AMBREL_TRY(check_no_nul(target));
    if (!something_at(source))
        return std::optional<fs::path>();
    if (same_file(source, target))
        return std::optional<fs::path>(target);
    Landing landing = AMBREL_TRY(first_landing(source, target));
    if (!something_at(source))
        return std::optional<fs::path>(landing.path);
    AMBREL_TRY(ensure_parent(landing.path));
    // A name taken between the look and the rename is never replaced: the next free one is tried.
    while (!AMBREL_TRY(rename_or_copy(source, landing.path)))
        landing = AMBREL_TRY(next_free_name(target, landing.n));
    return std::optional<fs::path>(std::move(landing.path));
}

} // namespace ambrel::files
