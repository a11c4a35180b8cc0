// Strict readers of the plugin's answers, fed straight from the JSON parser's events: each value
// lands in its record field as it is read, so a page costs its records and never a tree of the
// whole answer. The parser's events keep what the usual JSON document forgets: every
// occurrence of a repeated key and the written kind of each number.

#include "wp/records.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace ambrel::wp {
namespace {

using Check = Status;

// One scalar value as the parser wrote it.
struct Scalar {
    enum class Kind { null, boolean, negative, non_negative, floating, text } kind = Kind::null;
    bool boolean = false;
    std::int64_t negative = 0;
    std::uint64_t non_negative = 0;
    std::string* text = nullptr;  // the parser's buffer; a text field takes it over
};

Check assign(std::string& out, const Scalar& value)
{
    if (value.kind != Scalar::Kind::text)
        return fail("expected a string");
    out = std::move(*value.text);
    return {};
}

Check assign(bool& out, const Scalar& value)
{
    if (value.kind != Scalar::Kind::boolean)
        return fail("expected a boolean");
    out = value.boolean;
    return {};
}

template <class Int>
    requires std::is_integral_v<Int>
Check assign(Int& out, const Scalar& value)
{
    using Limits = std::numeric_limits<Int>;
    if (value.kind == Scalar::Kind::non_negative) {
        if (value.non_negative > static_cast<std::uint64_t>(Limits::max()))
            return fail("integer out of range");
        out = static_cast<Int>(value.non_negative);
        return {};
    }
    if (value.kind == Scalar::Kind::negative) {
        if constexpr (Limits::is_signed) {
            out = static_cast<Int>(value.negative);
            return {};
        } else {
            return fail("negative value for an unsigned field");
        }
    }
    return fail("expected an integer");
}

template <class T>
Check assign(std::optional<T>& out, const Scalar& value)
{
    if (value.kind == Scalar::Kind::null) {
        out.reset();
        return {};
    }
    T read{};
    AMBREL_TRY(assign(read, value));
    out = std::move(read);
    return {};
}

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// ---- the shapes being read ---------------------------------------------------------------

struct Shape;

// One field of a record: a scalar, a nested record (an object or an array), or a list of
// records (a JSON array).
struct Field {
    const char* key;
    bool optional = false;
    Check (*scalar)(void* record, const Scalar& value) = nullptr;
    const Shape* nested = nullptr;          // the nested record's or the list element's shape
    void* (*place)(void* record) = nullptr;  // where the nested record, or the new element, goes
};

struct Shape {
    std::span<const Field> fields;
    bool list_of_records = false;  // a list field's shape: `fields` is the element's
};

template <class R, auto Member>
Field scalar(const char* key)
{
    using Value = std::remove_cvref_t<decltype(std::declval<R&>().*Member)>;
    return Field{key, is_optional<Value>, [](void* record, const Scalar& value) -> Check {
                     return assign(static_cast<R*>(record)->*Member, value);
                 }};
}

using models::MediaListPagination;

// An attachment's id: WordPress numbers attachments from 1, and a stored id of 0 would read as
// "linked" here but as "not uploaded" in the interface, so a record holding 0 is refused.
Field attachment_id(const char* key)
{
    return Field{key, false, [](void* record, const Scalar& value) -> Check {
                     auto& id = static_cast<RemoteMediaItem*>(record)->id;
                     AMBREL_TRY(assign(id, value));
                     if (id == 0)
                         return fail("0 is not an attachment id");
                     return {};
                 }};
}

const Field kStatusFields[] = {
    scalar<PluginStatus, &PluginStatus::site_name>("site_name"),
    scalar<PluginStatus, &PluginStatus::site_url>("site_url"),
    scalar<PluginStatus, &PluginStatus::site_icon_url>("site_icon_url"),
    scalar<PluginStatus, &PluginStatus::plugin_version>("plugin_version"),
    scalar<PluginStatus, &PluginStatus::wordpress_version>("wordpress_version"),
    scalar<PluginStatus, &PluginStatus::max_upload_size>("max_upload_size"),
    scalar<PluginStatus, &PluginStatus::supports_replace>("supports_replace"),
    scalar<PluginStatus, &PluginStatus::supports_delete>("supports_delete"),
    scalar<PluginStatus, &PluginStatus::supports_permanent_delete>("supports_permanent_delete"),
};

const Field kItemFields[] = {
    attachment_id("id"),
    scalar<RemoteMediaItem, &RemoteMediaItem::status>("status"),
    scalar<RemoteMediaItem, &RemoteMediaItem::filename>("filename"),
    scalar<RemoteMediaItem, &RemoteMediaItem::mime_type>("mime_type"),
    scalar<RemoteMediaItem, &RemoteMediaItem::url>("url"),
    scalar<RemoteMediaItem, &RemoteMediaItem::relative_path>("relative_path"),
    scalar<RemoteMediaItem, &RemoteMediaItem::filesize>("filesize"),
    scalar<RemoteMediaItem, &RemoteMediaItem::hash>("hash"),
    scalar<RemoteMediaItem, &RemoteMediaItem::modified_at>("modified_at"),
    scalar<RemoteMediaItem, &RemoteMediaItem::alt_text>("alt_text"),
    scalar<RemoteMediaItem, &RemoteMediaItem::caption>("caption"),
    scalar<RemoteMediaItem, &RemoteMediaItem::description>("description"),
    scalar<RemoteMediaItem, &RemoteMediaItem::width>("width"),
    scalar<RemoteMediaItem, &RemoteMediaItem::height>("height"),
    scalar<RemoteMediaItem, &RemoteMediaItem::thumbnail_url>("thumbnail_url"),
};

const Field kPaginationFields[] = {
    scalar<MediaListPagination, &MediaListPagination::page>("page"),
    scalar<MediaListPagination, &MediaListPagination::per_page>("per_page"),
    scalar<MediaListPagination, &MediaListPagination::total>("total"),
    scalar<MediaListPagination, &MediaListPagination::total_pages>("total_pages"),
};

const Field kDeleteFields[] = {
    scalar<PermanentDeleteResponse, &PermanentDeleteResponse::deleted>("deleted"),
};

const Shape kStatus{kStatusFields};
const Shape kItem{kItemFields};
const Shape kItemList{kItemFields, true};
const Shape kPagination{kPaginationFields};
const Shape kDelete{kDeleteFields};

const Field kListFields[] = {
    Field{"items", false, nullptr, &kItemList,
          [](void* record) -> void* { return &static_cast<MediaListResponse*>(record)->items; }},
    Field{"pagination", false, nullptr, &kPagination,
          [](void* record) -> void* { return &static_cast<MediaListResponse*>(record)->pagination; }},
};
const Shape kList{kListFields};

static_assert(std::size(kItemFields) <= 32, "the seen-field mask holds 32 fields");

// ---- the reader ---------------------------------------------------------------------------

// Follows the parser's events with a stack of what is open: a record (as an object or in its
// positional form), a list of records, or a value being skipped.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
public:
    RecordReader(const Shape& root, void* record) : root_(root), root_record_(record) {}

    bool null() override { return scalar_value(Scalar{}); }
    bool boolean(bool value) override
    {
        Scalar scalar{Scalar::Kind::boolean};
        scalar.boolean = value;
        return scalar_value(scalar);
    }
    bool number_integer(number_integer_t value) override
    {
        // Only a number written with a minus sign arrives here; "-0" counts as a float, as a
        // negative zero has no integer form.
        Scalar scalar{value < 0 ? Scalar::Kind::negative : Scalar::Kind::floating};
        scalar.negative = value;
        return scalar_value(scalar);
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        Scalar scalar{Scalar::Kind::non_negative};
        scalar.non_negative = value;
        return scalar_value(scalar);
    }
    bool number_float(number_float_t, const string_t&) override
    {
        return scalar_value(Scalar{Scalar::Kind::floating});
    }
    bool string(string_t& value) override
    {
        Scalar scalar{Scalar::Kind::text};
        scalar.text = &value;
        return scalar_value(scalar);
    }
    bool binary(binary_t&) override { return refuse("binary value"); }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }

    bool key(string_t& name) override
    {
        Frame& frame = frames_.back();
        if (frame.kind == Frame::Kind::skip)
            return true;
        // Only a record in object form has keys.
        const auto fields = frame.shape->fields;
        std::size_t index = 0;
        while (index < fields.size() && name != fields[index].key)
            ++index;
        if (index == fields.size()) {
            frame.pending = kUnknownKey;  // a key this application does not know
            return true;
        }
        if (frame.seen & (1u << index))
            return refuse("duplicate field `" + name + "`");
        frame.seen |= 1u << index;
        frame.pending = static_cast<int>(index);
        return true;
    }

    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& error) override
    {
        if (message_.empty())
            message_ = std::string(error.what()) + " near '" + last_token + "'";
        return false;
    }

    bool finished() const { return done_ && frames_.empty(); }
    const std::string& message() const { return message_; }

private:
    static constexpr int kUnknownKey = -2;
    static constexpr int kNoKey = -1;

    struct Frame {
        enum class Kind { record, positional_record, list, skip } kind;
        const Shape* shape = nullptr;
        void* target = nullptr;  // the record, or the list's vector
        std::uint32_t seen = 0;  // object form: the fields read so far
        int pending = kNoKey;    // object form: the field whose value comes next
        std::size_t next = 0;    // positional form: the index of the next field
        std::size_t depth = 0;   // skip: how many containers are open inside the skipped value
    };

    bool refuse(std::string message)
    {
        if (message_.empty())
            message_ = std::move(message);
        return false;
    }

    // The field the next value fills, or none for a value to skip. Fails for a value where none
    // may stand.
    std::optional<std::optional<std::size_t>> slot()
    {
        Frame& frame = frames_.back();
        if (frame.kind == Frame::Kind::positional_record) {
            if (frame.next >= frame.shape->fields.size()) {
                refuse("positional record with more than " + std::to_string(frame.shape->fields.size()) +
                       " elements");
                return std::nullopt;
            }
            return std::optional<std::size_t>(frame.next++);
        }
        int pending = frame.pending;
        frame.pending = kNoKey;
        if (pending == kUnknownKey)
            return std::optional<std::size_t>();
        return std::optional<std::size_t>(static_cast<std::size_t>(pending));
    }

    bool scalar_value(const Scalar& value)
    {
        if (frames_.empty())
            return refuse(done_ ? "a second value" : "expected an object or an array");
        Frame& frame = frames_.back();
        if (frame.kind == Frame::Kind::skip)
            return true;
        if (frame.kind == Frame::Kind::list)
            return refuse("item " + std::to_string(frame.next) + ": expected an object or an array");
        auto target = slot();
        if (!target)
            return false;
        if (!*target)
            return true;  // the value of an unknown key
        const Field& field = frame.shape->fields[**target];
        if (value.kind == Scalar::Kind::null && !field.optional)
            return refuse(std::string("null for required field `") + field.key + "`");
        if (!field.scalar)
            return refuse(std::string("field `") + field.key + "`: expected " +
                          (field.nested->list_of_records ? "a list" : "a record"));
        auto read = field.scalar(frame.target, value);
        if (!read)
            return refuse(std::string("field `") + field.key + "`: " + read.error());
        return true;
    }

    bool open(bool array)
    {
        if (frames_.empty()) {
            if (done_)
                return refuse("a second value");
            frames_.push_back(record_frame(root_, root_record_, array));
            return true;
        }
        Frame& frame = frames_.back();
        if (frame.kind == Frame::Kind::skip) {
            ++frame.depth;
            return true;
        }
        if (frame.kind == Frame::Kind::list) {
            auto* items = static_cast<std::vector<RemoteMediaItem>*>(frame.target);
            ++frame.next;
            frames_.push_back(record_frame(*frame.shape, &items->emplace_back(), array));
            return true;
        }
        auto target = slot();
        if (!target)
            return false;
        if (!*target) {
            frames_.push_back(Frame{Frame::Kind::skip, nullptr, nullptr, 0, kNoKey, 0, 1});
            return true;
        }
        const Field& field = frame.shape->fields[**target];
        if (!field.nested)
            return refuse(std::string("field `") + field.key + "`: expected a single value");
        void* place = field.place(frame.target);
        if (field.nested->list_of_records) {
            if (!array)
                return refuse(std::string("field `") + field.key + "`: expected a list");
            frames_.push_back(Frame{Frame::Kind::list, field.nested, place});
            return true;
        }
        frames_.push_back(record_frame(*field.nested, place, array));
        return true;
    }

    static Frame record_frame(const Shape& shape, void* record, bool array)
    {
        return Frame{array ? Frame::Kind::positional_record : Frame::Kind::record, &shape, record};
    }

    bool close()
    {
        Frame& frame = frames_.back();
        if (frame.kind == Frame::Kind::skip && --frame.depth > 0)
            return true;
        const auto fields = frame.shape ? frame.shape->fields : std::span<const Field>();
        if (frame.kind == Frame::Kind::positional_record && frame.next != fields.size())
            return refuse("positional record with " + std::to_string(frame.next) + " elements, expected " +
                          std::to_string(fields.size()));
        if (frame.kind == Frame::Kind::record)
            for (std::size_t index = 0; index < fields.size(); ++index)
                if (!(frame.seen & (1u << index)) && !fields[index].optional)
                    return refuse(std::string("missing field `") + fields[index].key + "`");
        frames_.pop_back();
        if (frames_.empty())
            done_ = true;
        return true;
    }

    const Shape& root_;
    void* root_record_;
    std::vector<Frame> frames_;
    bool done_ = false;
    std::string message_;
};

template <class R>
Result<R> read_body(std::string_view body, const Shape& shape)
{
    // The parser would step over a byte order mark; the answer must not start with one.
    if (body.starts_with("\xEF\xBB\xBF"))
        return fail("byte order mark before the value");
    R record{};
    RecordReader reader(shape, &record);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                                       true, false);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    if (!ok || !reader.finished())
        return fail(reader.message().empty() ? "not a JSON value" : reader.message());
    return record;
}

} // namespace

template <> Result<PluginStatus> read_record<PluginStatus>(std::string_view body)
{
    return read_body<PluginStatus>(body, kStatus);
}
template <> Result<RemoteMediaItem> read_record<RemoteMediaItem>(std::string_view body)
{
    return read_body<RemoteMediaItem>(body, kItem);
}
template <> Result<MediaListResponse> read_record<MediaListResponse>(std::string_view body)
{
    return read_body<MediaListResponse>(body, kList);
}
template <> Result<MediaListPagination> read_record<MediaListPagination>(std::string_view body)
{
    return read_body<MediaListPagination>(body, kPagination);
}
template <> Result<PermanentDeleteResponse> read_record<PermanentDeleteResponse>(std::string_view body)
{
    return read_body<PermanentDeleteResponse>(body, kDelete);
}

} // namespace ambrel::wp
