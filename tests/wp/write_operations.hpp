#pragma once
// The six requests that change WordPress, as a table for tests that put each of them through
// the same situation: upload, replace, metadata update, trash, restore and permanent delete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "wp/client.hpp"

namespace ambrel::wp::testing {

struct WriteOperation {
    std::string method;
    std::string path;  // after the plugin base
    std::function<Status(HttpClient&, const std::string& site)> call;
};

template <class T>
Status outcome(const Result<T>& result)
{
    if (!result)
        return fail(result.error());
    return {};
}

inline const models::MetadataInput kMetadata{"alt", "caption", "description"};

// Each operation on attachment `id` with user "u" and password "p", unless given others; the
// upload and the replacement send `file`.
inline std::vector<WriteOperation> write_operations(const std::filesystem::path& file, std::int64_t id,
                                                    const std::string& user = "u",
                                                    const std::string& password = "p")
{
    const std::string item = "/media/" + std::to_string(id);
    return {
        {"POST", "/media",
         [=](HttpClient& c, const std::string& site) { return outcome(upload_file(c, site, user, password, file)); }},
        {"POST", item + "/replace",
         [=](HttpClient& c, const std::string& site) { return outcome(replace_file(c, site, user, password, id, file)); }},
        {"PATCH", item,
         [=](HttpClient& c, const std::string& site) {
             return outcome(update_metadata(c, site, user, password, id, kMetadata));
         }},
        {"DELETE", item,
         [=](HttpClient& c, const std::string& site) { return outcome(trash_media(c, site, user, password, id)); }},
        {"POST", item + "/restore",
         [=](HttpClient& c, const std::string& site) { return outcome(restore_media(c, site, user, password, id)); }},
        {"POST", item + "/permanent-delete",
         [=](HttpClient& c, const std::string& site) {
             return outcome(permanently_delete_media(c, site, user, password, id));
         }},
    };
}

} // namespace ambrel::wp::testing
