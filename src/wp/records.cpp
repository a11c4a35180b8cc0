// Strict readers of the plugin's answers. The body is first turned into a small tree that keeps
// what the usual JSON document forgets: every occurrence of a repeated key and the written kind
// of each number. The readers then walk only the fields they know.

#include "wp/records.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ambrel::wp {
namespace {

enum class Kind { null, boolean, integer, unsigned_integer, floating, text, array, object };

// One value of the body. Nodes live in one arena and name their children by index, so a
// deeply nested body is never freed or walked by recursion.
struct Node {
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    std::string text;
    std::vector<std::size_t> children;
    std::vector<std::string> keys;  // for objects: keys[i] names children[i]
};

struct Tree {
    std::vector<Node> nodes;
    const Node& at(std::size_t index) const { return nodes[index]; }
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(Tree& tree) : tree_(tree) {}

    bool null() override { return add(Node{}); }
    bool boolean(bool value) override
    {
        Node node;
        node.kind = Kind::boolean;
        node.boolean = value;
        return add(std::move(node));
    }
    bool number_integer(number_integer_t value) override
    {
        // Only a number written with a minus sign arrives here; "-0" is read as a float, as a
        // negative zero has no integer form.
        Node node;
        node.kind = value < 0 ? Kind::integer : Kind::floating;
        node.integer = value;
        return add(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        Node node;
        node.kind = Kind::unsigned_integer;
        node.unsigned_integer = value;
        return add(std::move(node));
    }
    bool number_float(number_float_t, const string_t&) override
    {
        Node node;
        node.kind = Kind::floating;
        return add(std::move(node));
    }
    bool string(string_t& value) override
    {
        Node node;
        node.kind = Kind::text;
        node.text = std::move(value);
        return add(std::move(node));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override
    {
        Node node;
        node.kind = Kind::object;
        if (!add(std::move(node)))
            return false;
        open_.push_back(tree_.nodes.size() - 1);
        return true;
    }
    bool key(string_t& value) override
    {
        tree_.nodes[open_.back()].keys.push_back(std::move(value));
        return true;
    }
    bool end_object() override
    {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        Node node;
        node.kind = Kind::array;
        if (!add(std::move(node)))
            return false;
        open_.push_back(tree_.nodes.size() - 1);
        return true;
    }
    bool end_array() override
    {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string& last_token,
                     const nlohmann::detail::exception& error) override
    {
        message_ = std::string(error.what()) + " near '" + last_token + "'";
        return false;
    }

    const std::string& message() const { return message_; }

private:
    bool add(Node node)
    {
        tree_.nodes.push_back(std::move(node));
        if (!open_.empty())
            tree_.nodes[open_.back()].children.push_back(tree_.nodes.size() - 1);
        return true;
    }

    Tree& tree_;
    std::vector<std::size_t> open_;
    std::string message_;
};

Result<Tree> parse_tree(std::string_view body)
{
    // The parser would step over a byte order mark; the answer must not start with one.
    if (body.starts_with("\xEF\xBB\xBF"))
        return fail("byte order mark before the value");
    Tree tree;
    TreeBuilder builder(tree);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    if (!ok || tree.nodes.empty())
        return fail(builder.message().empty() ? "not a JSON value" : builder.message());
    return tree;
}

// ---- values -------------------------------------------------------------------------------

using Check = Status;

Check read_value(const Tree&, const Node& node, std::string& out)
{
    if (node.kind != Kind::text)
        return fail("expected a string");
    out = node.text;
    return {};
}

Check read_value(const Tree&, const Node& node, bool& out)
{
    if (node.kind != Kind::boolean)
        return fail("expected a boolean");
    out = node.boolean;
    return {};
}

template <class Int>
Check read_integer(const Node& node, Int& out)
{
    using Limits = std::numeric_limits<Int>;
    if (node.kind == Kind::unsigned_integer) {
        if (node.unsigned_integer > static_cast<std::uint64_t>(Limits::max()))
            return fail("integer out of range");
        out = static_cast<Int>(node.unsigned_integer);
        return {};
    }
    if (node.kind == Kind::integer) {
        if constexpr (Limits::is_signed) {
            out = static_cast<Int>(node.integer);
            return {};
        } else {
            return fail("negative value for an unsigned field");
        }
    }
    return fail("expected an integer");
}

Check read_value(const Tree&, const Node& node, std::int64_t& out) { return read_integer(node, out); }
Check read_value(const Tree&, const Node& node, std::uint64_t& out) { return read_integer(node, out); }
Check read_value(const Tree&, const Node& node, std::uint32_t& out) { return read_integer(node, out); }

template <class T>
Check read_value(const Tree& tree, const Node& node, std::optional<T>& out)
{
    if (node.kind == Kind::null) {
        out.reset();
        return {};
    }
    T value{};
    AMBREL_TRY(read_value(tree, node, value));
    out = std::move(value);
    return {};
}

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// ---- records ------------------------------------------------------------------------------

// One field of a record: its JSON key, whether it may be missing or null, and how it is read.
template <class R>
struct Field {
    const char* key;
    bool optional;
    std::function<Check(const Tree&, const Node&, R&)> read;
};

template <class R, class T>
Field<R> field(const char* key, T R::*member)
{
    return Field<R>{key, is_optional<T>, [member](const Tree& tree, const Node& node, R& record) {
                        return read_value(tree, node, record.*member);
                    }};
}

template <class R>
Check read_fields(const Tree& tree, const Node& node, R& record, const std::vector<Field<R>>& fields)
{
    if (node.kind == Kind::array) {
        if (node.children.size() != fields.size())
            return fail("positional record with " + std::to_string(node.children.size()) +
                        " elements, expected " + std::to_string(fields.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const Node& value = tree.at(node.children[i]);
            if (value.kind == Kind::null && !fields[i].optional)
                return fail(std::string("null for required field `") + fields[i].key + "`");
            auto read = fields[i].read(tree, value, record);
            if (!read)
                return fail(std::string("field `") + fields[i].key + "`: " + read.error());
        }
        return {};
    }
    if (node.kind != Kind::object)
        return fail("expected an object or an array");

    std::vector<bool> seen(fields.size(), false);
    for (std::size_t member = 0; member < node.children.size(); ++member) {
        const std::string& key = node.keys[member];
        std::size_t index = 0;
        while (index < fields.size() && key != fields[index].key)
            ++index;
        if (index == fields.size())
            continue;  // a key this application does not know
        if (seen[index])
            return fail("duplicate field `" + key + "`");
        seen[index] = true;
        const Node& value = tree.at(node.children[member]);
        if (value.kind == Kind::null && !fields[index].optional)
            return fail("null for required field `" + key + "`");
        auto read = fields[index].read(tree, value, record);
        if (!read)
            return fail("field `" + key + "`: " + read.error());
    }
    for (std::size_t index = 0; index < fields.size(); ++index)
        if (!seen[index] && !fields[index].optional)
            return fail(std::string("missing field `") + fields[index].key + "`");
    return {};
}

const std::vector<Field<PluginStatus>>& status_fields()
{
    using R = PluginStatus;
    static const std::vector<Field<R>> fields = {
        field("site_name", &R::site_name),
        field("site_url", &R::site_url),
        field("site_icon_url", &R::site_icon_url),
        field("plugin_version", &R::plugin_version),
        field("wordpress_version", &R::wordpress_version),
        field("max_upload_size", &R::max_upload_size),
        field("supports_replace", &R::supports_replace),
        field("supports_delete", &R::supports_delete),
        field("supports_permanent_delete", &R::supports_permanent_delete),
    };
    return fields;
}

const std::vector<Field<RemoteMediaItem>>& item_fields()
{
    using R = RemoteMediaItem;
    static const std::vector<Field<R>> fields = {
        field("id", &R::id),
        field("status", &R::status),
        field("filename", &R::filename),
        field("mime_type", &R::mime_type),
        field("url", &R::url),
        field("relative_path", &R::relative_path),
        field("filesize", &R::filesize),
        field("hash", &R::hash),
        field("modified_at", &R::modified_at),
        field("alt_text", &R::alt_text),
        field("caption", &R::caption),
        field("description", &R::description),
        field("width", &R::width),
        field("height", &R::height),
        field("thumbnail_url", &R::thumbnail_url),
    };
    return fields;
}

const std::vector<Field<MediaListPagination>>& pagination_fields()
{
    using R = MediaListPagination;
    static const std::vector<Field<R>> fields = {
        field("page", &R::page),
        field("per_page", &R::per_page),
        field("total", &R::total),
        field("total_pages", &R::total_pages),
    };
    return fields;
}

const std::vector<Field<PermanentDeleteResponse>>& delete_fields()
{
    using R = PermanentDeleteResponse;
    static const std::vector<Field<R>> fields = {field("deleted", &R::deleted)};
    return fields;
}

Check read_value(const Tree& tree, const Node& node, RemoteMediaItem& out)
{
    return read_fields(tree, node, out, item_fields());
}

Check read_value(const Tree& tree, const Node& node, MediaListPagination& out)
{
    return read_fields(tree, node, out, pagination_fields());
}

Check read_value(const Tree& tree, const Node& node, std::vector<RemoteMediaItem>& out)
{
    if (node.kind != Kind::array)
        return fail("expected a list of attachments");
    out.clear();
    out.reserve(node.children.size());
    for (std::size_t index = 0; index < node.children.size(); ++index) {
        RemoteMediaItem item;
        auto read = read_value(tree, tree.at(node.children[index]), item);
        if (!read)
            return fail("item " + std::to_string(index) + ": " + read.error());
        out.push_back(std::move(item));
    }
    return {};
}

const std::vector<Field<MediaListResponse>>& list_fields()
{
    using R = MediaListResponse;
    static const std::vector<Field<R>> fields = {
        field("items", &R::items),
        field("pagination", &R::pagination),
    };
    return fields;
}

template <class R>
Result<R> read_body(std::string_view body, const std::vector<Field<R>>& fields)
{
    Tree tree = AMBREL_TRY(parse_tree(body));
    R record{};
    AMBREL_TRY(read_fields(tree, tree.at(0), record, fields));
    return record;
}

} // namespace

template <> Result<PluginStatus> read_record<PluginStatus>(std::string_view body)
{
    return read_body(body, status_fields());
}
template <> Result<RemoteMediaItem> read_record<RemoteMediaItem>(std::string_view body)
{
    return read_body(body, item_fields());
}
template <> Result<MediaListResponse> read_record<MediaListResponse>(std::string_view body)
{
    return read_body(body, list_fields());
}
template <> Result<MediaListPagination> read_record<MediaListPagination>(std::string_view body)
{
    return read_body(body, pagination_fields());
}
template <> Result<PermanentDeleteResponse> read_record<PermanentDeleteResponse>(std::string_view body)
{
    return read_body(body, delete_fields());
}

} // namespace ambrel::wp
