/*
 * Keeps answer texts for one counter value at a time, with one mutex guarding the map, its size
 * and the counter.
 */
#include "state/answer_cache.hpp"

namespace ambrel {

std::optional<std::string> AnswerCache::find(std::int64_t counter, const std::string& key)
{
    const std::lock_guard lock(mutex_);
    if (counter != counter_)
        return std::nullopt;
    const auto found = texts_.find(key);
    if (found == texts_.end())
        return std::nullopt;
    return found->second;
}

void AnswerCache::keep(std::int64_t counter, const std::string& key, const std::string& text)
{
    const std::lock_guard lock(mutex_);
    if (counter != counter_) {
        texts_.clear();
        used_ = 0;
        counter_ = counter;
    }
    // Nothing is evicted to make room: once the budget is reached, texts that do not fit are
    // skipped until the counter changes.
    if (texts_.contains(key) || used_ + text.size() > budget_)
        return;
    used_ += text.size();
    texts_.emplace(key, text);
}

} // namespace ambrel
