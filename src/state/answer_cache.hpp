#pragma once
// The text of recent list answers, kept while the store's media change counter stays where it
// was when they were read: asking again for a list nothing has changed answers the kept text
// without reading a row. Any move of the counter forgets every kept answer. Safe from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ambrel {

class AnswerCache {
public:
    // At most this many bytes of text are kept; a larger answer is not kept.
    explicit AnswerCache(std::size_t budget = std::size_t{64} << 20) : budget_(budget) {}

    // The text kept under `key` when the counter still holds `counter`.
    std::optional<std::string> find(std::int64_t counter, const std::string& key);
    // Keeps `text` under `key` as read at `counter`.
    void keep(std::int64_t counter, const std::string& key, const std::string& text);

private:
    std::mutex mutex_;
    std::size_t budget_;
    std::size_t used_ = 0;
    std::int64_t counter_ = -1;
    std::unordered_map<std::string, std::string> texts_;
};

} // namespace ambrel
