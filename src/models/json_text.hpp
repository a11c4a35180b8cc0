#pragma once
// The records' JSON text written straight into a string, without building a JSON tree first:
// the same bytes as dump(to_json(value)) (keys in declared order, absent values as null,
// compact, text beyond ASCII as itself, invalid UTF-8 replaced), at a fraction of the cost.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/records.hpp"

namespace ambrel::models {

// JSON text already written, answered as it stands.
struct JsonText {
    std::string text;
};

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

void append_json(std::string& out, const SiteRecord& site);
void append_json(std::string& out, const SiteSettings& settings);
void append_json(std::string& out, const MediaItem& item);
void append_json(std::string& out, const SyncEvent& event);
void append_json(std::string& out, const SyncEventPage& page);
void append_json(std::string& out, const MetadataInput& metadata);
void append_json(std::string& out, const MediaChanges& changes);

inline void append_json(std::string& out, const JsonText& json)
{
    out += json.text;
}

template <class T>
void append_json(std::string& out, const std::vector<T>& list)
{
    out.push_back('[');
    bool first = true;
    for (const auto& value : list) {
        if (!first)
            out.push_back(',');
        first = false;
        append_json(out, value);
    }
    out.push_back(']');
}

// One of several answers: the text of the one it holds.
template <class... T>
void append_json(std::string& out, const std::variant<T...>& value)
{
    std::visit([&out](const auto& held) { append_json(out, held); }, value);
}

// A rough size of the text of one record, so a list's text is allocated about once.
std::size_t json_size_hint(const MediaItem& item);

template <class T>
std::size_t json_size_hint(const T&)
{
    return 256;
}

template <class T>
std::size_t json_size_hint(const std::vector<T>& list)
{
    std::size_t size = 2;
    for (const auto& value : list)
        size += json_size_hint(value) + 1;
    return size;
}

template <class... T>
std::size_t json_size_hint(const std::variant<T...>& value)
{
    return std::visit([](const auto& held) { return json_size_hint(held); }, value);
}

std::size_t json_size_hint(const MediaChanges& changes);

inline std::size_t json_size_hint(const JsonText& json)
{
    return json.text.size();
}

// The JSON text of one record or list of records.
template <class T>
std::string json_text(const T& value)
{
    std::string out;
    out.reserve(json_size_hint(value));
    append_json(out, value);
    return out;
}

} // namespace ambrel::models
