#pragma once
// A fake of the companion WordPress plugin for tests: the plugin's REST API under
// "/wp-json/ambrel/v1" on 127.0.0.1 over a real socket, attachments held in memory with their
// bytes and "sha256:" hashes, media files served under "/uploads/{relative path}" without
// authentication, Basic authentication checked, every request recorded, and rules that make
// chosen requests fail, redirect or answer oddly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ambrel::fake {

struct Attachment {
    std::int64_t id = 0;
    std::string status = "inherit";  // "trash" while in the trash
    std::string filename;
    std::string mime_type;
    std::string relative_path;       // e.g. "2026/12/photo.jpg"
    std::string bytes;
    std::string modified_at = "2026-12-01T10:00:00";
    std::string alt_text;
    std::string caption;
    std::string description;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    // What the listing reports instead of the real hash ("" reports none), to fake a mismatch.
    std::optional<std::string> reported_hash;
};

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string path;    // decoded path, without the query
    std::string target;  // the request target as sent, query included
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::size_t body_size = 0;                        // from Content-Length
    std::string body;                                 // when not multipart
    // The "file" part of a multipart body, when there was one.
    std::optional<std::string> file_name;
    std::optional<std::string> file_content_type;
    std::optional<std::string> file_bytes;
    int response_status = 0;
    int remote_port = 0;  // the client's side of the connection: equal ports, one connection

    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// Makes matching requests answer as told instead of normally. Rules are tried in the order
// added; each answers `times` requests (-1: every one) before it is spent.
struct Rule {
    std::string method;                   // "" matches any
    std::string path;                     // full path, e.g. "/wp-json/ambrel/v1/media"; "" any
    std::optional<std::string> page;      // only requests with this "page" query value
    int status = 500;
    std::string body;
    std::string content_type = "text/html; charset=UTF-8";
    std::string reason;                   // the status line's phrase; "" for the usual one
    std::optional<std::string> location;  // a Location header (for redirects)
    int times = -1;
};

struct Options {
    std::string user = "editor";
    std::string password = "abcd efgh ijkl mnop";
    int port = 0;  // 0: any free port
    std::string site_name = "Fake Site";
    std::optional<std::string> site_icon_url;
};

class PluginServer {
public:
    explicit PluginServer(Options options = {});
    ~PluginServer();
    PluginServer(const PluginServer&) = delete;
    PluginServer& operator=(const PluginServer&) = delete;

    // Binds 127.0.0.1 and serves on a thread of its own; false when the port cannot be bound.
    bool start();
    void stop();

    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:{port}": the site URL
    std::string plugin_url(const std::string& path) const;  // base + "/wp-json/ambrel/v1" + path

    // Attachments. add() assigns the next id when `attachment.id` is 0 and fills a missing
    // mime type from the name; it returns the stored attachment.
    Attachment add(Attachment attachment);
    Attachment add(const std::string& relative_path, std::string bytes);
    std::optional<Attachment> attachment(std::int64_t id) const;
    std::vector<Attachment> attachments() const;
    void update(const Attachment& attachment);
    // The JSON the plugin reports for an attachment.
    std::string item_json(std::int64_t id) const;

    void add_rule(Rule rule);
    void clear_rules();

    // Carries the next `times` requests of this method and path out as usual (an upload stores
    // its attachment), then closes their connection without sending any answer: an answer lost
    // on the way.
    void drop_answers(const std::string& method, const std::string& path, int times = 1);
    // Whether the plugin reports attachments' hashes (on by default); off, every record says
    // "hash": null, as plugins without hashing do.
    void set_report_hashes(bool on);
    // The id the next attachment stored takes, as a WordPress that hands out an id again does.
    void set_next_id(std::int64_t id);
    // Listings whose order is unstable on tied dates: `repeated` is listed a second time in the
    // place of `skipped`, which no page then holds, while the total stays right. It holds for
    // `listings` listings of the status that holds `skipped` (counted by their first pages; -1:
    // every one). `skipped` 0 ends it.
    void repeat_in_listing(std::int64_t repeated, std::int64_t skipped, int listings = -1);
    // The live listing's total counts `extra` records more than it ever lists (0: none).
    void add_to_live_total(int extra);
    // Other editors' uploads while the library is read: once each page of the live listing is
    // answered, `per_page` new attachments ("2026/12/grown-{n}.jpg") are stored (0: none). With
    // `newest_first`, as WordPress lists by date, they are listed before every other attachment,
    // like every attachment another editor adds here; else last, like this fake's own uploads.
    void grow_live_listing(int per_page, bool newest_first = true);
    // Another editor between two readings: just before the live listing's `reading`-th reading
    // from now begins (1: the next; counted by its first pages), `deleted` is deleted for good
    // and `added` stored, as the newest attachment.
    void change_before_reading(int reading, std::int64_t deleted, Attachment added);

    // Runs on the server's thread once a request was handled and recorded, before its answer
    // leaves (to hold an answer back while the test does something else). Empty: none.
    void set_before_answer(std::function<void(const RecordedRequest&)> hook);

    // Returns once every connection made before the call has been served to its end: each
    // request that arrived whole handled (an upload stored), and each connection its client
    // closed or left (a killed client's) closed here too. Connections kept alive and idle do
    // not hold it up.
    void wait_until_served() const;

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    static std::string sha256_text(const std::string& bytes);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace ambrel::fake
