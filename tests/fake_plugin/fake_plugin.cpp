/*
 * Runs an HTTP server on the loopback address that imitates a WordPress media plugin, with the
 * attachments held in memory. A request passes through the scripted rules, then the credentials
 * check, then its route handler; the result is logged and shown to the hook before the answer is
 * sent, and the connection may then be cut. Test calls and server threads share one State, and its
 * mutex guards what both change. The constructor installs the routes, start() binds the port and
 * waits until the server listens, and stop() joins the thread.
 */
#include "fake_plugin/fake_plugin.hpp"

#include <limits>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace ambrel::fake {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kBase = "/wp-json/ambrel/v1";

std::string lower(std::string text)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string mime_for(const std::string& name)
{
    static const std::map<std::string, std::string> types = {
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},
        {"gif", "image/gif"},  {"webp", "image/webp"}, {"pdf", "application/pdf"},
        {"mp4", "video/mp4"},  {"txt", "text/plain"},  {"svg", "image/svg+xml"},
    };
    // Only the last extension counts, in either case: "Photo.JPG" gives "jpg" and so image/jpeg. A
    // name without a dot, or with its only dot in front, has no extension.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "application/octet-stream";
    auto found = types.find(lower(name.substr(dot + 1)));
    return found == types.end() ? "application/octet-stream" : found->second;
}

std::string base64_decode(const std::string& text)
{
    // Four characters of input give three bytes of output; the extra three bytes leave room for
    // the terminating zero that EVP_DecodeBlock adds.
    std::string out((text.size() / 4) * 3 + 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()));
    if (length < 0)
        return {};
    // EVP_DecodeBlock counts the padding as zero bytes, so they are cut off here: "YTo=" decodes
    // to three bytes, and one "=" leaves the two of "a:".
    std::size_t padding = 0;
    if (text.size() >= 1 && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

// The filename parameter as the client escaped it: a backslash stands before \ and ".
std::string unescape_file_name(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skipping the backslash copies the next character as it is, so an escaped backslash
        // yields one backslash. A lone backslash at the end is kept.
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

// The time is UTC with no zone suffix and whole seconds, so two changes within one second get the
// same text.
std::string now_text()
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
    return buffer;
}

} // namespace

// Header names are compared without regard to case, and the first match in the stored order wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name))
            return value;
    return std::nullopt;
}

std::string PluginServer::sha256_text(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "sha256:";
    // Each byte becomes two digits, high half first: 0xAF is written as "af". The 32 bytes give 64
    // digits after the prefix.
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    return text;
}

// All that the server's handlers and the test's calls share. The handlers capture its address, so
// it has to outlive the listening thread.
struct PluginServer::State {
    Options options;
    httplib::Server server;
    std::thread thread;
    // Set by the listening thread and polled by start(), which would otherwise wait forever if
    // listening failed at once.
    std::atomic<bool> listen_ended{false};
    int port = 0;
    // Guards the attachments, listing settings, rules, drops, log and hook. It is not recursive,
    // so code that holds it must not call apply_rule, take_drop, record or the locking
    // PluginServer methods.
    mutable std::mutex mutex;
    std::map<std::int64_t, Attachment> attachments;
    // Kept above every id that store() is handed, so that generated ids do not collide with chosen
    // ones.
    std::int64_t next_id = 100;
    std::vector<Rule> rules;
    std::vector<Rule> drops; // method, path and times of answers to drop
    bool report_hashes = true;
    // Makes a listing show one attachment in another's place. holds is decided on page 1 and kept
    // for the later pages, so one listing read page by page stays consistent. A negative
    // listings_left never runs out.
    struct Repeat {
        std::int64_t repeated = 0, skipped = 0;
        int listings_left = 0;
        bool holds = false; // for the listing under way
    } repeat;
    // Added to the reported total only; no items back it, so a client is told of more than it can
    // read.
    int extra_live_total = 0;
    // How many attachments appear after each live page is answered; grown numbers their names
    // across all pages.
    int grow_per_page = 0;
    bool grow_first = true;
    int grown = 0;
    // A deletion and an addition that happen together just before a chosen reading of the first
    // live page.
    struct Change {
        int readings_left = 0; // 0: none waits
        std::int64_t deleted = 0;
        Attachment added;
    } change;
    // Attachments added by other editors, newest last: the listings hold them first, newest first.
    std::vector<std::int64_t> newest;
    std::vector<RecordedRequest> log;
    std::function<void(const RecordedRequest&)> before_answer;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Builds the JSON form of an attachment that the handlers and item_json() give out. The URL
    // contains the port, so it is right only once start() has bound one.
    Json item(const Attachment& a) const
    {
        Json j;
        j["id"] = a.id;
        j["status"] = a.status;
        j["filename"] = a.filename;
        j["mime_type"] = a.mime_type;
        j["url"] = base_url() + "/uploads/" + a.relative_path;
        j["relative_path"] = a.relative_path;
        j["filesize"] = a.bytes.size();
        // A hash set on the attachment wins over the computed one. An empty hash, set so or
        // because reporting is off, is sent as null.
        std::string hash = report_hashes ? a.reported_hash.value_or(sha256_text(a.bytes)) : "";
        j["hash"] = hash.empty() ? Json(nullptr) : Json(hash);
        j["modified_at"] = a.modified_at;
        j["alt_text"] = a.alt_text;
        j["caption"] = a.caption;
        j["description"] = a.description;
        j["width"] = a.width ? Json(*a.width) : Json(nullptr);
        j["height"] = a.height ? Json(*a.height) : Json(nullptr);
        j["thumbnail_url"] = nullptr;
        return j;
    }

    Attachment store(Attachment a)  // caller holds the mutex
    {
        // A zero id asks for a new one. A given id moves the counter only upwards: from 100, id
        // 150 makes the next one 151, while id 50 leaves it at 100.
        if (a.id == 0)
            a.id = next_id++;
        else
            next_id = std::max(next_id, a.id + 1);
        // The order matters: the name is taken from the path first, then a missing path is built
        // from the name, and the type is derived from the name last.
        if (a.filename.empty()) {
            auto slash = a.relative_path.rfind('/');
            a.filename = slash == std::string::npos ? a.relative_path : a.relative_path.substr(slash + 1);
        }
        if (a.relative_path.empty())
            a.relative_path = "2026/12/" + a.filename;
        if (a.mime_type.empty())
            a.mime_type = mime_for(a.filename);
        // An attachment already stored under this id is replaced.
        attachments[a.id] = a;
        return a;
    }

    // A relative path no other attachment uses, WordPress-style: name-1.ext, name-2.ext, ...
    std::string free_path(const std::string& filename) const
    {
        auto taken = [&](const std::string& path) {
            return std::ranges::any_of(attachments, [&](const auto& entry) {
                return entry.second.relative_path == path;
            });
        };
        std::string path = "2026/12/" + filename;
        auto dot = filename.rfind('.');
        // The number goes before the last extension: when "a.jpg" is taken, "a-1.jpg" is tried,
        // then "a-2.jpg". A name such as ".profile" counts as all stem and becomes ".profile-1".
        std::string stem = dot == std::string::npos || dot == 0 ? filename : filename.substr(0, dot);
        std::string ext = dot == std::string::npos || dot == 0 ? "" : filename.substr(dot);
        for (int n = 1; taken(path); ++n)
            path = "2026/12/" + stem + "-" + std::to_string(n) + ext;
        return path;
    }

    static void json_answer(httplib::Response& res, int status, const Json& body)
    {
        res.status = status;
        res.set_content(body.dump(), "application/json; charset=UTF-8");
    }

    // Uses the shape of WordPress REST errors, which repeats the HTTP status inside data.
    static void error_answer(httplib::Response& res, int status, const std::string& code,
                             const std::string& message)
    {
        json_answer(res, status, Json{{"code", code}, {"message", message}, {"data", {{"status", status}}}});
    }

    bool authorized(const httplib::Request& req) const
    {
        std::string header = req.get_header_value("Authorization");
        if (!header.starts_with("Basic "))
            return false;
        // Text that cannot be decoded comes back empty, which never equals the expected value
        // because that holds at least the colon.
        return base64_decode(header.substr(6)) == options.user + ":" + options.password;
    }

    // The first live rule that matches answers the request.
    bool apply_rule(const httplib::Request& req, httplib::Response& res)
    {
        std::lock_guard lock(mutex);
        for (auto& rule : rules) {
            // times counts the answers left: 0 means used up, and a negative number is never
            // counted down, so the rule lasts until it is cleared.
            if (rule.times == 0)
                continue;
            // An empty method or path in a rule matches any request.
            if (!rule.method.empty() && rule.method != req.method)
                continue;
            if (!rule.path.empty() && rule.path != req.path)
                continue;
            // The page is compared as text, so a request without a page parameter does not match a
            // rule for page 1.
            if (rule.page && req.get_param_value("page") != *rule.page)
                continue;
            if (rule.times > 0)
                --rule.times;
            res.status = rule.status;
            if (!rule.reason.empty())
                res.reason = rule.reason;
            if (rule.location)
                res.set_header("Location", *rule.location);
            if (!rule.body.empty())
                res.set_content(rule.body, rule.content_type);
            return true;
        }
        return false;
    }

    // Unlike a rule, a drop needs both its method and path to equal the request's; an empty one is
    // no wildcard. A negative times drops every matching answer.
    bool take_drop(const httplib::Request& req)
    {
        std::lock_guard lock(mutex);
        for (auto& drop : drops)
            if (drop.times != 0 && drop.method == req.method && drop.path == req.path) {
                if (drop.times > 0)
                    --drop.times;
                return true;
            }
        return false;
    }

    // This server's side of every open connection: the sockets whose own port is the server's
    // and that have a peer, as (descriptor, the client's port).
    std::vector<std::pair<int, int>> connections() const
    {
        std::vector<std::pair<int, int>> found;
        // Walks the process's open descriptors, as Linux lists them under /proc. Those that are
        // not sockets fail getsockname below and are passed over.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = -1;
            try {
                fd = std::stoi(entry.path().filename().string());
            } catch (...) {
                continue;
            }
            sockaddr_in own{}, peer{};
            socklen_t own_size = sizeof own, peer_size = sizeof peer;
            // The listening socket has the server's port but no peer, so getpeername rules it out.
            // A client socket in this same process is ruled out by its own port being a different
            // one.
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 || own.sin_family != AF_INET ||
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
                continue;
            if (ntohs(own.sin_port) == port)
                found.emplace_back(fd, ntohs(peer.sin_port));
        }
        return found;
    }

    // Shuts this server's side of the request's connection.
    void close_connection_of(const httplib::Request& req) const
    {
        // The descriptors belong to the HTTP library, so they are shut down rather than closed;
        // closing one here could let its number be reused before the library closes it.
        for (const auto& [fd, peer_port] : connections())
            if (peer_port == req.remote_port)
                ::shutdown(fd, SHUT_RDWR);
    }

    void record(const httplib::Request& req, const httplib::Response& res)
    {
        RecordedRequest entry;
        entry.method = req.method;
        entry.path = req.path;
        entry.target = req.target;
        for (const auto& [key, value] : req.params)
            entry.params.emplace(key, value);
        for (const auto& [key, value] : req.headers)
            entry.headers.emplace(key, value);
        // A missing Content-Length reads as an empty string and gives 0.
        entry.body_size = static_cast<std::size_t>(
            std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10));
        // For a multipart request only the part named "file" is recorded, and body stays as it
        // was; other requests keep their raw body.
        if (req.is_multipart_form_data()) {
            if (req.has_file("file")) {
                auto file = req.get_file_value("file");
                entry.file_name = unescape_file_name(file.filename);
                entry.file_content_type = file.content_type;
                entry.file_bytes = file.content;
            }
        } else {
            entry.body = req.body;
        }
        entry.response_status = res.status;
        entry.remote_port = req.remote_port;
        // The hook is copied under the lock and called after its release, so it can call
        // PluginServer methods that take the same mutex, for instance to change attachments before
        // the answer leaves.
        std::function<void(const RecordedRequest&)> hook;
        {
            std::lock_guard lock(mutex);
            log.push_back(entry);
            hook = before_answer;
        }
        if (hook)
            hook(entry);
    }

    std::optional<std::int64_t> id_of(const httplib::Request& req) const
    {
        // The route's pattern allows any number of digits, so a value such as 99999999999999999999
        // overflows and throws; it then counts as no id.
        try {
            return std::stoll(req.matches[1].str());
        } catch (...) {
            return std::nullopt;
        }
    }

    // Wraps a plugin handler: rules first, then authentication, then the handler.
    httplib::Server::Handler plugin(bool needs_auth,
                                    std::function<void(const httplib::Request&, httplib::Response&)> body)
    {
        return [this, needs_auth, body = std::move(body)](const httplib::Request& req,
                                                          httplib::Response& res) {
            // Recorded before the answer leaves, so a test sees it as soon as its call returns.
            if (apply_rule(req, res))
                ;
            else if (needs_auth && !authorized(req))
                error_answer(res, 401, "rest_not_logged_in", "You are not currently logged in.");
            else
                body(req, res);
            // The body must have released the mutex by now, since record() and take_drop() each
            // lock it.
            record(req, res);
            // The request has already taken effect and is in the log when the connection is cut,
            // so the client loses only the answer and cannot tell whether the work was done.
            if (take_drop(req))
                close_connection_of(req);
        };
    }

    // Registers the handlers. The library tries them in the order they were added, so the
    // catch-all patterns have to come last.
    void routes()
    {
        const std::string base = kBase;
        // The parentheses make the id the first capture group, which id_of reads. A minus sign is
        // accepted, so negative ids reach the lookup.
        const std::string id = R"((-?\d+))";

        server.Get(base + "/status", plugin(false, [this](const auto&, auto& res) {
            Json j;
            j["site_name"] = options.site_name;
            j["site_url"] = base_url();
            j["site_icon_url"] = options.site_icon_url ? Json(*options.site_icon_url) : Json(nullptr);
            j["plugin_version"] = "0.1.0";
            j["wordpress_version"] = "6.7";
            j["max_upload_size"] = 64ull * 1024 * 1024;
            j["supports_replace"] = true;
            j["supports_delete"] = true;
            j["supports_permanent_delete"] = true;
            json_answer(res, 200, j);
        }));

        server.Get(base + "/media", plugin(true, [this](const auto& req, auto& res) {
            long page = 1, per_page = 100;
            try {
                if (req.has_param("page")) page = std::stol(req.get_param_value("page"));
                if (req.has_param("per_page")) per_page = std::stol(req.get_param_value("per_page"));
            } catch (...) {
                // A number that cannot be read becomes page 0, which the range check below turns
                // into a 400 answer.
                page = 0;
            }
            if (page < 1 || per_page < 1 || per_page > 100) {
                error_answer(res, 400, "rest_invalid_param", "Invalid parameter(s): page, per_page");
                return;
            }
            bool trash = req.get_param_value("status") == "trash";
            std::lock_guard lock(mutex);
            // Only readings of the first live page count down, because the earlier conditions stop
            // the decrement. With 2 waiting, the first reading leaves 1 and the second makes the
            // change before its list is built.
            if (!trash && page == 1 && change.readings_left > 0 && --change.readings_left == 0) {
                attachments.erase(change.deleted);
                newest.push_back(store(std::move(change.added)).id);
            }
            // Other editors' additions come first, newest first, and the rest follow by rising id.
            // Pointers suffice because the lock is held and nothing is stored or erased until the
            // page is built.
            std::vector<const Attachment*> listed;
            // An id in newest may since have been erased or moved to the other status, so each one
            // is looked up again.
            for (auto id = newest.rbegin(); id != newest.rend(); ++id)
                if (const auto found = attachments.find(*id);
                    found != attachments.end() && (found->second.status == "trash") == trash)
                    listed.push_back(&found->second);
            for (const auto& [key, a] : attachments)
                if ((a.status == "trash") == trash && std::ranges::find(newest, key) == newest.end())
                    listed.push_back(&a);
            const auto skipped = attachments.find(repeat.skipped);
            // Only page 1 of the listing that would contain the skipped attachment uses up a turn.
            // With listings_left at 2, two such listings are altered and the third is right again.
            if (skipped != attachments.end() && (skipped->second.status == "trash") == trash && page == 1) {
                repeat.holds = repeat.listings_left != 0;
                if (repeat.listings_left > 0)
                    --repeat.listings_left;
            }
            const auto repeated = attachments.find(repeat.repeated);
            // Swapping the pointer keeps the length and total unchanged: with 1 repeated and 3
            // skipped, the list 1, 2, 3 is read as 1, 2, 1.
            if (repeat.holds && skipped != attachments.end() && repeated != attachments.end())
                for (auto& entry : listed)
                    if (entry == &skipped->second)
                        entry = &repeated->second;
            Json items = Json::array();
            // Page 3 with 100 per page starts at index 200. A page past the end gives an empty
            // list, not an error.
            std::size_t first = static_cast<std::size_t>((page - 1) * per_page);
            for (std::size_t i = first; i < listed.size() && i < first + per_page; ++i)
                items.push_back(item(*listed[i]));
            std::size_t total = listed.size() + (trash ? 0 : static_cast<std::size_t>(extra_live_total));
            // total_pages rounds up: 250 items at 100 per page give (250 + 99) / 100 = 3, and none
            // give 0.
            Json pagination{{"page", page},
                            {"per_page", per_page},
                            {"total", total},
                            {"total_pages", (total + per_page - 1) / per_page}};
            json_answer(res, 200, Json{{"items", items}, {"pagination", pagination}});
            // Growth comes after the answer is built, so this page does not show it. One addition
            // at the front shifts the rest by one, and page 2 then begins with the item that ended
            // page 1.
            for (int i = 0; i < grow_per_page && !trash; ++i) {
                const std::string n = std::to_string(++grown);
                Attachment added;
                added.relative_path = "2026/12/grown-" + n + ".jpg";
                added.bytes = "grown " + n;
                added.modified_at = now_text();
                const auto id = store(std::move(added)).id;
                if (grow_first)
                    newest.push_back(id);
            }
        }));

        // Wraps an action that needs an existing attachment. The lock is held while the action
        // runs, which keeps the reference valid; a malformed id and an unknown one both give 404.
        auto with_attachment = [this](auto action) {
            return [this, action](const httplib::Request& req, httplib::Response& res) {
                auto key = id_of(req);
                std::lock_guard lock(mutex);
                auto found = key ? attachments.find(*key) : attachments.end();
                if (found == attachments.end()) {
                    error_answer(res, 404, "rest_post_invalid_id", "Invalid attachment ID.");
                    return;
                }
                action(req, res, found->second);
            };
        };

        server.Patch(base + "/media/" + id, plugin(true, with_attachment([this](const auto& req, auto& res, Attachment& a) {
            // With exceptions turned off, invalid JSON parses to a discarded value, which is not
            // an object and so gets the 400 answer.
            Json input = Json::parse(req.body, nullptr, false);
            if (!input.is_object()) {
                error_answer(res, 400, "rest_invalid_json", "Invalid JSON body passed.");
                return;
            }
            // Only these three fields can be edited. An absent or non-string value leaves its
            // field alone, while an empty string clears it.
            for (auto [key, field] : {std::pair{"alt_text", &a.alt_text}, std::pair{"caption", &a.caption},
                                      std::pair{"description", &a.description}})
                if (input.contains(key) && input[key].is_string())
                    *field = input[key].template get<std::string>();
            a.modified_at = now_text();
            json_answer(res, 200, item(a));
        })));

        server.Post(base + "/media", plugin(true, [this](const auto& req, auto& res) {
            if (!req.has_file("file")) {
                error_answer(res, 400, "rest_upload_no_data", "No data supplied.");
                return;
            }
            auto file = req.get_file_value("file");
            std::lock_guard lock(mutex);
            Attachment a;
            // The name may change to fit a free path: if "a.jpg" is taken, the path ends in
            // "a-1.jpg" and the filename is then read back from it, so the two agree.
            a.filename = unescape_file_name(file.filename);
            a.relative_path = free_path(a.filename);
            a.filename = a.relative_path.substr(a.relative_path.rfind('/') + 1);
            // The type sent with the file wins; the extension decides only when none was sent.
            a.mime_type = file.content_type.empty() ? mime_for(a.filename) : file.content_type;
            a.bytes = file.content;
            a.modified_at = now_text();
            json_answer(res, 201, item(store(std::move(a))));
        }));

        // Replacing swaps the bytes, and the type if one was sent, but keeps the id, name and
        // path, so the URL stays the same.
        server.Post(base + "/media/" + id + "/replace", plugin(true, with_attachment([this](const auto& req, auto& res, Attachment& a) {
            if (!req.has_file("file")) {
                error_answer(res, 400, "rest_upload_no_data", "No data supplied.");
                return;
            }
            auto file = req.get_file_value("file");
            a.bytes = file.content;
            if (!file.content_type.empty())
                a.mime_type = file.content_type;
            // A hash set earlier described the old bytes; without it, item() computes one from the
            // new content.
            a.reported_hash.reset();
            a.modified_at = now_text();
            json_answer(res, 200, item(a));
        })));

        // Deleting only marks the attachment as trash. It stays in the map, so that restore and
        // permanent-delete can still find it.
        server.Delete(base + "/media/" + id, plugin(true, with_attachment([this](const auto&, auto& res, Attachment& a) {
            a.status = "trash";
            a.modified_at = now_text();
            json_answer(res, 200, item(a));
        })));

        server.Post(base + "/media/" + id + "/restore", plugin(true, with_attachment([this](const auto&, auto& res, Attachment& a) {
            a.status = "inherit";
            a.modified_at = now_text();
            json_answer(res, 200, item(a));
        })));

        server.Post(base + "/media/" + id + "/permanent-delete", plugin(true, with_attachment([this](const auto&, auto& res, Attachment& a) {
            // This ends the life of the object a refers to, so the answer is built without it.
            attachments.erase(a.id);
            json_answer(res, 200, Json{{"deleted", true}});
        })));

        server.Get(base + "/media/" + id + "/file", plugin(true, with_attachment([](const auto&, auto& res, Attachment& a) {
            res.status = 200;
            res.set_content(a.bytes, a.mime_type);
        })));

        // Media files as the web server serves them: no authentication, any query ignored.
        server.Get(R"(/uploads/(.+))", plugin(false, [this](const auto& req, auto& res) {
            std::string path = req.matches[1].str();
            std::lock_guard lock(mutex);
            // The status is not looked at, so the file of a trashed attachment is still served.
            for (const auto& [key, a] : attachments) {
                if (a.relative_path == path) {
                    res.status = 200;
                    res.set_content(a.bytes, a.mime_type);
                    return;
                }
            }
            res.status = 404;
            res.set_content("<html><body><h1>Not Found</h1></body></html>", "text/html");
        }));

        // Anything else: rules may still answer it (e.g. a redirect target), else 404.
        auto fallback = [this](const httplib::Request& req, httplib::Response& res) {
            // This path does not go through plugin(), so neither credentials nor drops apply to
            // it, but the request is still recorded.
            if (!apply_rule(req, res))
                error_answer(res, 404, "rest_no_route", "No route was found matching the URL and request method.");
            record(req, res);
        };
        server.Get(".*", fallback);
        server.Post(".*", fallback);
        server.Put(".*", fallback);
        server.Patch(".*", fallback);
        server.Delete(".*", fallback);
    }
};

PluginServer::PluginServer(Options options) : state_(std::make_unique<State>())
{
    state_->options = std::move(options);
    // Small answers leave at once (no Nagle delay), and stop() waits at most a second for an
    // idle kept-alive connection. A kept-alive connection serves any number of requests, so
    // tests can tell the client's connection reuse from the server's own closing.
    state_->server.set_tcp_nodelay(true);
    state_->server.set_keep_alive_timeout(1);
    state_->server.set_keep_alive_max_count(std::numeric_limits<int>::max());
    // The handlers capture the State itself, which stays at one heap address.
    state_->routes();
}

// The thread must be joined before State goes, since its handlers use State and destroying a
// joinable std::thread ends the program.
PluginServer::~PluginServer() { stop(); }

bool PluginServer::start()
{
    // Port 0 asks the system for a free port. Binding happens before the thread starts, so port()
    // and base_url() are right as soon as this returns true.
    if (state_->options.port == 0) {
        state_->port = state_->server.bind_to_any_port("127.0.0.1");
        if (state_->port <= 0)
            return false;
    } else {
        if (!state_->server.bind_to_port("127.0.0.1", state_->options.port))
            return false;
        state_->port = state_->options.port;
    }
    // Cleared before the thread exists; clearing it later could wipe out the thread's own report
    // that listening had ended.
    state_->listen_ended = false;
    state_->thread = std::thread([this] {
        state_->server.listen_after_bind();
        state_->listen_ended = true;
    });
    // stop() does nothing to a server that has not started listening yet: wait until it has.
    while (!state_->server.is_running() && !state_->listen_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return state_->server.is_running();
}

void PluginServer::stop()
{
    state_->server.stop();
    // A thread cannot join itself, so a call made on the listening thread only asks the server to
    // stop. The joinable check covers a server never started or already stopped.
    if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id())
        state_->thread.join();
}

int PluginServer::port() const { return state_->port; }
std::string PluginServer::base_url() const { return state_->base_url(); }
// The path is appended as it is and needs its leading slash, as in "/media".
std::string PluginServer::plugin_url(const std::string& path) const { return base_url() + kBase + path; }

// Returns the attachment as stored, with the id and any empty name, path or type filled in.
Attachment PluginServer::add(Attachment attachment)
{
    std::lock_guard lock(state_->mutex);
    return state_->store(std::move(attachment));
}

Attachment PluginServer::add(const std::string& relative_path, std::string bytes)
{
    Attachment a;
    a.relative_path = relative_path;
    a.bytes = std::move(bytes);
    return add(std::move(a));
}

std::optional<Attachment> PluginServer::attachment(std::int64_t id) const
{
    std::lock_guard lock(state_->mutex);
    auto found = state_->attachments.find(id);
    if (found == state_->attachments.end())
        return std::nullopt;
    // The caller gets a copy, which later requests do not change.
    return found->second;
}

std::vector<Attachment> PluginServer::attachments() const
{
    std::lock_guard lock(state_->mutex);
    std::vector<Attachment> list;
    for (const auto& [key, a] : state_->attachments)
        list.push_back(a);
    return list;
}

// Stores the attachment exactly as given, under its id, whether or not that id exists. Unlike
// add(), it derives no fields and leaves the id counter alone.
void PluginServer::update(const Attachment& attachment)
{
    std::lock_guard lock(state_->mutex);
    state_->attachments[attachment.id] = attachment;
}

// Gives the same text form of an attachment that the handlers put in their answers, or an empty
// string for an unknown id.
std::string PluginServer::item_json(std::int64_t id) const
{
    std::lock_guard lock(state_->mutex);
    auto found = state_->attachments.find(id);
    return found == state_->attachments.end() ? "" : state_->item(found->second).dump();
}

// Rules are tried in the order they were added, so an earlier one that still has answers left
// hides a later one for the same request.
void PluginServer::add_rule(Rule rule)
{
    std::lock_guard lock(state_->mutex);
    state_->rules.push_back(std::move(rule));
}

void PluginServer::clear_rules()
{
    std::lock_guard lock(state_->mutex);
    state_->rules.clear();
}

// Matching requests are still carried out and recorded; only their answers are lost. clear_rules()
// does not remove drops.
void PluginServer::drop_answers(const std::string& method, const std::string& path, int times)
{
    std::lock_guard lock(state_->mutex);
    Rule drop;
    drop.method = method;
    drop.path = path;
    drop.times = times;
    state_->drops.push_back(std::move(drop));
}

void PluginServer::set_report_hashes(bool on)
{
    std::lock_guard lock(state_->mutex);
    state_->report_hashes = on;
}

void PluginServer::set_next_id(std::int64_t id)
{
    std::lock_guard lock(state_->mutex);
    state_->next_id = id;
}

// Starts with holds off, so the swap takes effect at the next reading of page 1, not in the middle
// of a listing under way.
void PluginServer::repeat_in_listing(std::int64_t repeated, std::int64_t skipped, int listings)
{
    std::lock_guard lock(state_->mutex);
    state_->repeat = State::Repeat{repeated, skipped, listings, false};
}

// Sets the surplus; a second call replaces the first instead of adding to it.
void PluginServer::add_to_live_total(int extra)
{
    std::lock_guard lock(state_->mutex);
    state_->extra_live_total = extra;
}

void PluginServer::grow_live_listing(int per_page, bool newest_first)
{
    std::lock_guard lock(state_->mutex);
    state_->grow_per_page = per_page;
    state_->grow_first = newest_first;
}

// A reading of 1 means the very next request for the first live page, and 0 cancels a change that
// still waits.
void PluginServer::change_before_reading(int reading, std::int64_t deleted, Attachment added)
{
    std::lock_guard lock(state_->mutex);
    state_->change = State::Change{reading, deleted, std::move(added)};
}

// The hook runs on the server's thread while the client is still waiting for its answer. An empty
// function removes it.
void PluginServer::set_before_answer(std::function<void(const RecordedRequest&)> hook)
{
    std::lock_guard lock(state_->mutex);
    state_->before_answer = std::move(hook);
}

void PluginServer::wait_until_served() const
{
    // Connections are taken in the order they were made: once one made now has been taken and
    // closed, every one made before it has been taken too.
    {
        // The destructor closes the socket on every way out, including the early return below.
        struct Socket {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ~Socket()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } probe;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(state_->port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With no server listening there is nothing to wait for.
        if (probe.fd < 0 || ::connect(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        ::shutdown(probe.fd, SHUT_WR);
        char sink[256];
        // The probe has ended its sending side, so the server reads end of input and closes; recv
        // then returns 0 and the loop stops.
        while (::recv(probe.fd, sink, sizeof sink, 0) > 0) {
        }
    }
    // A taken connection is still being served while it has bytes to read or its client has
    // closed it (the server closes its side last, once it has read everything).
    const auto busy = [this] {
        return std::ranges::any_of(state_->connections(), [](const auto& connection) {
            // A zero timeout only looks. An idle kept-alive connection has nothing to report and
            // gives 0, so it does not hold up the wait; unread bytes or a hang-up give a nonzero
            // result.
            pollfd watched{connection.first, POLLIN | POLLRDHUP, 0};
            return ::poll(&watched, 1, 0) != 0;
        });
    };
    while (busy())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Returns a copy of the log in the order the requests were recorded, which is when each answer was
// ready, not when the request arrived.
std::vector<RecordedRequest> PluginServer::requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

void PluginServer::clear_requests()
{
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

} // namespace ambrel::fake
