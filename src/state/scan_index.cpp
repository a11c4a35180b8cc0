/*
 * Files the scan's entries under folder text and then file name, each folder a vector sorted by
 * name, and keeps the stamps of a walk in a vector sorted by inode. A bulk build appends with
 * add() and sorts once in finish(); put() and erase() change a sorted index in place. Lookups are
 * binary searches, so they need that order first. The `watched` total moves with every change of
 * an entry.
 */
#include "state/scan_index.hpp"

#include <algorithm>

namespace ambrel {

namespace {

bool name_before(const std::pair<std::string, ScanIndexEntry>& file, std::string_view name)
{
    return std::string_view(file.first) < name;
}

} // namespace

const ScanIndexEntry* ScanIndexFolder::find(std::string_view name) const
{
    // lower_bound gives the first name not before the wanted one, which may be a different name or
    // the end, hence the second test.
    const auto at = std::lower_bound(files_.begin(), files_.end(), name, name_before);
    return at != files_.end() && at->first == name ? &at->second : nullptr;
}

std::pair<std::string_view, std::string_view> ScanIndex::split(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), path};
    // "a/b/c.jpg" gives "a/b" and "c.jpg". Both are views into the caller's text and last no
    // longer than it.
    return {path.substr(0, slash), path.substr(slash + 1)};
}

const ScanIndexFolder* ScanIndex::folder(std::string_view path) const
{
    const auto found = folders_.find(path);
    return found == folders_.end() ? nullptr : &found->second;
}

const ScanIndexEntry* ScanIndex::find(std::string_view path) const
{
    const auto [folder_path, name] = split(path);
    const ScanIndexFolder* in = folder(folder_path);
    return in ? in->find(name) : nullptr;
}

void ScanIndex::put(std::string_view path, const ScanIndexEntry& entry)
{
    const auto [folder_path, name] = split(path);
    auto found = folders_.find(folder_path);
    if (found == folders_.end())
        found = folders_.emplace(std::string(folder_path), ScanIndexFolder()).first;
    auto& files = found->second.files_;
    const auto at = std::lower_bound(files.begin(), files.end(), name, name_before);
    if (at != files.end() && at->first == name) {
        // The old entry leaves the count before it is overwritten; the new one joins it below, for
        // both branches. Replacing a watched entry by an unwatched one takes 5 to 4.
        watched -= at->second.watched ? 1 : 0;
        at->second = entry;
    } else {
        files.emplace(at, std::string(name), entry);
    }
    watched += entry.watched ? 1 : 0;
}

void ScanIndex::erase(std::string_view path)
{
    const auto [folder_path, name] = split(path);
    const auto found = folders_.find(folder_path);
    if (found == folders_.end())
        return;
    auto& files = found->second.files_;
    const auto at = std::lower_bound(files.begin(), files.end(), name, name_before);
    if (at == files.end() || at->first != name)
        return;
    // Counted down first, since erasing the entry invalidates `at`.
    watched -= at->second.watched ? 1 : 0;
    files.erase(at);
}

void ScanIndex::add(std::string_view path, const ScanIndexEntry& entry)
{
    const auto [folder_path, name] = split(path);
    auto found = folders_.find(folder_path);
    if (found == folders_.end())
        found = folders_.emplace(std::string(folder_path), ScanIndexFolder()).first;
    // Neither order nor duplicates are checked here: a path added twice would stay twice and count
    // twice.
    found->second.files_.emplace_back(std::string(name), entry);
    watched += entry.watched ? 1 : 0;
}

void ScanIndex::finish()
{
    for (auto& [path, folder] : folders_)
        std::ranges::sort(folder.files_, {}, [](const auto& file) -> const std::string& { return file.first; });
}

void WalkedStamps::add(std::string_view folder, std::string_view name, const db::FileStamp& stamp)
{
    // Offsets rather than views, because paths_ may move its text as it grows.
    const std::size_t at = paths_.size();
    paths_.append(folder).append("/").append(name);
    entries_.push_back(Entry{stamp, at, paths_.size() - at});
}

void WalkedStamps::finish()
{
    std::ranges::sort(entries_, {}, [](const Entry& entry) { return entry.stamp.inode; });
}

bool WalkedStamps::saw(std::string_view path, const db::FileStamp& stamp) const
{
    // Hard links share an inode: each of their paths is an entry of its own.
    auto at = std::ranges::lower_bound(entries_, stamp.inode, {}, [](const Entry& entry) { return entry.stamp.inode; });
    for (; at != entries_.end() && at->stamp.inode == stamp.inode; ++at)
        if (at->stamp == stamp && std::string_view(paths_).substr(at->at, at->size) == path)
            return true;
    return false;
}

void ScanIndex::for_each(const std::function<void(const std::string& path, const ScanIndexEntry&)>& visit) const
{
    std::string path;
    for (const auto& [folder_path, folder] : folders_)
        for (const auto& [name, entry] : folder.files_) {
            // One buffer serves all entries, so a visitor that keeps the path must copy it.
            path.assign(folder_path).append("/").append(name);
            visit(path, entry);
        }
}

} // namespace ambrel
