#pragma once
// What a site's refresh read of its rows (db::list_media_links): where each attachment's file
// lies, its stamp and its certificate. The last refresh's reading is kept for the next one while
// the database is unchanged since (its mark); it is read and replaced only while the database
// lock is held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/media.hpp"
#include "state/scan_index.hpp"

namespace ambrel {

// The site's rows as a refresh read them, the linked ones by attachment id.
struct SiteLinks {
    explicit SiteLinks(std::vector<db::MediaLink> read) : rows(std::move(read))
    {
        by_attachment.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (const auto attachment = rows[i].wp_attachment_id)
                by_attachment.insert_or_assign(*attachment, i);
    }

    std::vector<db::MediaLink> rows;
    std::unordered_map<std::int64_t, std::size_t> by_attachment; // linked rows only

    const db::MediaLink* find(std::int64_t attachment) const
    {
        const auto found = by_attachment.find(attachment);
        return found == by_attachment.end() ? nullptr : &rows[found->second];
    }

    // For each row, by its place in `rows`: whether the walk saw the row's file with the row's
    // stamp (WatchedWalk::saw). Worked out once for each walk: the rows and the walk both stay as
    // they are, and the refreshes of an idle minute ask the same of the same walk.
    std::shared_ptr<const std::vector<bool>> seen_by(const std::shared_ptr<const WatchedWalk>& walk) const
    {
        std::lock_guard lock(seen_mutex_);
        if (seen_walk_.lock() != walk || !seen_) {
            auto seen = std::make_shared<std::vector<bool>>(rows.size(), false);
            for (std::size_t i = 0; i < rows.size(); ++i)
                (*seen)[i] = rows[i].local_path && rows[i].stamp && walk->saw(*rows[i].local_path, *rows[i].stamp);
            seen_ = std::move(seen);
            seen_walk_ = walk;
        }
        return seen_;
    }

private:
    mutable std::mutex seen_mutex_;
    mutable std::weak_ptr<const WatchedWalk> seen_walk_;
    mutable std::shared_ptr<const std::vector<bool>> seen_;
};

struct KeptSiteLinks {
    db::Connection::ChangeMark mark;
    std::shared_ptr<const SiteLinks> links;
};

// By site id.
using RefreshLinks = std::unordered_map<std::string, KeptSiteLinks>;

// What a refresh that could not read a site's library whole counted: the distinct attachments
// its listings held and the records their totals reported, and whether the library changed
// while it was read (then the counts tell nothing of what is missing).
struct ShortListing {
    std::uint64_t listed = 0;
    std::uint64_t reported = 0;
    bool changed = false;
    // ... or that it was read whole, but only while it changed: new files wait for a later
    // refresh that reads it whole too.
    bool read_whole_once = false;
};

// The last such count of each site never listed, by site id.
using ShortListings = std::unordered_map<std::string, ShortListing>;

} // namespace ambrel
