/*
 * Binds each command name to its body, its argument readers and the way it is run. A table line
 * becomes a Command whose run function reads the arguments into a tuple, calls the body with them
 * and turns the result into reply text. A request enters at command_handler, which looks the name
 * up and passes the entry to serve; serve runs it on the calling thread or on a new one. The table
 * and its index by name length are built on first use and then only read, so pointers to entries
 * stay good.
 */
#include "app/command_table.hpp"

#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/args.hpp"
#include "commands/differences.hpp"
#include "commands/download.hpp"
#include "commands/import.hpp"
#include "commands/listing.hpp"
#include "commands/metadata.hpp"
#include "commands/refresh.hpp"
#include "commands/replace.hpp"
#include "commands/scan.hpp"
#include "commands/settings.hpp"
#include "commands/sites.hpp"
#include "commands/trash.hpp"
#include "commands/upload.hpp"
#include "models/json_text.hpp"

namespace ambrel::app {

namespace {

// Argument descriptors: a key and how to read it.
template <auto Read>
struct Arg {
    // A view, not a copy: the key's characters must outlive the command, as the table's string
    // literals do.
    std::string_view key;
    // The return type follows the ArgReader method given as Read, so the descriptor also fixes the
    // type of the value that the body receives.
    auto read(const ArgReader& reader) const { return (reader.*Read)(key); }
};

// These helpers give table lines a short form: text("siteId") is a descriptor that calls
// ArgReader::text with that key when a request comes in.
constexpr Arg<&ArgReader::text> text(std::string_view key) { return {key}; }
[[maybe_unused]] constexpr Arg<&ArgReader::text_list> text_list(std::string_view key) { return {key}; }
constexpr Arg<&ArgReader::optional_text> optional_text(std::string_view key) { return {key}; }
constexpr Arg<&ArgReader::optional_u32> optional_u32(std::string_view key) { return {key}; }
[[maybe_unused]] constexpr Arg<&ArgReader::optional_bool> optional_bool(std::string_view key) { return {key}; }
constexpr Arg<&ArgReader::optional_count> optional_count(std::string_view key) { return {key}; }
[[maybe_unused]] constexpr Arg<&ArgReader::connect_site_input> connect_site_input(std::string_view key) { return {key}; }
[[maybe_unused]] constexpr Arg<&ArgReader::site_settings_input> site_settings_input(std::string_view key) { return {key}; }
[[maybe_unused]] constexpr Arg<&ArgReader::metadata_input> metadata_input(std::string_view key) { return {key}; }

// Picks the reply form at compile time. A result without a value answers null, JsonText is already
// serialised and is moved out as it stands, and any other type is written by models::json_text.
template <class T>
shell::Reply to_reply(Result<T>&& result)
{
    if (!result)
        return fail(std::move(result).error());
    if constexpr (std::is_void_v<T>)
        return std::string("null");
    else if constexpr (std::is_same_v<T, models::JsonText>)
        return std::move(result->text);
    else
        return models::json_text(*result); // the same text as dump(to_json(...)), without the tree
}

// Reads the arguments one after another, stopping at the first failure, then calls the body.
template <class Body, class Values>
shell::Reply call(AppState& state, Body& body, const ArgReader&, Values&& values)
{
    // End of the recursion: no descriptors are left, so the tuple is spread into the body's
    // parameters after the state. The values are moved, as nothing reads them afterwards.
    return to_reply(std::apply([&](auto&&... value) { return body(state, std::move(value)...); },
                               std::forward<Values>(values)));
}

// Takes one descriptor off the front, reads it and recurses with the tuple one value longer. For
// remove_site the tuple grows from empty to one string, and then the overload above calls the
// body. On a failed read neither the later arguments nor the body are reached.
template <class Body, class Values, class First, class... Rest>
shell::Reply call(AppState& state, Body& body, const ArgReader& reader, Values&& values, const First& first,
                  const Rest&... rest)
{
    auto value = first.read(reader);
    if (!value)
        return fail(std::move(value).error());
    return call(state, body, reader, std::tuple_cat(std::forward<Values>(values), std::tuple(std::move(*value))),
                rest...);
}

// The values reach the body by position, so descriptors must follow its parameter order. Where two
// neighbours are both text, as siteId and mediaItemId are, swapping them would still compile.
template <Mode M, class Body, class... Args>
Command command(std::string_view name, Body body, Args... args)
{
    // The name, body and descriptors are captured by value, so a copy of the run function works on
    // its own. serve needs this when it hands a copy to a thread.
    return Command{name, M, [name, body, args...](AppState& state, const nlohmann::json& json) -> shell::Reply {
                       // Nothing a body throws may cross into the shell: it becomes the reply.
                       try {
                           // The reader refers to the JSON without copying it, so the arguments
                           // must stay alive until the body has been called.
                           const ArgReader reader(name, json);
                           return call(state, body, reader, std::tuple<>(), args...);
                       } catch (const std::exception& error) {
                           return fail(error.what());
                       }
                   }};
}

// Takes the command by value and returns it marked, so it can wrap a line inside the table's
// initialiser.
Command fetchable(Command command)
{
    command.fetchable = true;
    return command;
}

const auto& table()
{
    // A local static is built once, on the first call, even if several threads arrive together.
    // The array's size follows from the number of lines.
    static const std::array commands_table = {
        command<Mode::sync>("list_sites", commands::list_sites),
        command<Mode::sync>("remove_site", commands::remove_site, text("siteId")),
        command<Mode::sync>("get_site_settings", commands::get_site_settings, text("siteId")),
        command<Mode::sync>("update_site_settings", commands::update_site_settings, text("siteId"),
                            site_settings_input("input")),
        command<Mode::async>("connect_site", commands::connect_site, connect_site_input("input")),
        command<Mode::async>("refresh_site_icons", commands::refresh_site_icons),
        // Reading a large library takes a while: never on the window's thread. The page fetches its
        // lists through the application's address, which hands the text over without copying it.
        fetchable(command<Mode::async>("list_media", commands::list_media_answer, text("siteId"),
                                       optional_count("since"), optional_text("after"), optional_u32("limit"),
                                       optional_bool("rowValues"))),
        command<Mode::sync>("list_events", commands::list_events, text("siteId"), optional_u32("page"),
                            optional_u32("perPage"), optional_text("query"), optional_text("source"),
                            optional_text("action")),
        command<Mode::async>("scan_local_folder", commands::scan_local_folder_answer, text("siteId"),
                             optional_count("since")),
        command<Mode::sync>("ignore_media_difference", commands::ignore_media_difference, text("siteId"),
                            text("mediaItemId")),
        command<Mode::sync>("unignore_media_difference", commands::unignore_media_difference, text("siteId"),
                            text("mediaItemId")),
        command<Mode::sync>("delete_local_copy", commands::delete_local_copy, text("siteId"), text("mediaItemId")),
        command<Mode::async>("import_files", commands::import_files, text("siteId"), text_list("paths")),
        command<Mode::async>("refresh_remote_media", commands::answering_changes_after(commands::refresh_remote_library), text("siteId"),
                             optional_count("since")),
        command<Mode::async>("download_media", commands::download_media, text("siteId"), text("mediaItemId")),
        command<Mode::async>("download_pending", commands::answering_changes_after(commands::fetch_pending), text("siteId"),
                             optional_count("since")),
        command<Mode::async>("upload_media", commands::upload_media, text("siteId"), text("mediaItemId")),
        command<Mode::async>("upload_pending", commands::answering_changes_after(commands::push_pending), text("siteId"),
                             optional_count("since")),
        command<Mode::async>("replace_remote", commands::replace_remote_command, text("siteId"), text("mediaItemId"),
                             text("replacementPath"), optional_bool("allowConversion")),
        command<Mode::async>("update_metadata", commands::update_metadata, text("siteId"), text("mediaItemId"),
                             metadata_input("metadata")),
        command<Mode::async>("delete_remote", commands::delete_remote, text("siteId"), text("mediaItemId")),
        command<Mode::async>("restore_remote", commands::restore_remote, text("siteId"), text("mediaItemId")),
        command<Mode::async>("delete_permanently_remote", commands::delete_permanently_remote, text("siteId"),
                             text("mediaItemId")),
    };
    return commands_table;
}

} // namespace

// The span views the static array, so callers may keep it.
std::span<const Command> command_table()
{
    return table();
}

const Command* find_command(std::string_view name)
{
    // The commands grouped by the length of their names (10 to 25 bytes): a name is compared
    // only with the few of its own length.
    constexpr std::size_t kShortest = 10, kLongest = 25;
    // Group 0 holds the names of 10 bytes, such as list_sites, and group 15 those of 25, such as
    // delete_permanently_remote. The groups store pointers into the table, not copies.
    static const auto by_length = [] {
        std::array<std::vector<const Command*>, kLongest - kShortest + 1> groups;
        // at() checks the index: a table name outside the two limits, even a shorter one whose
        // subtraction wraps around, throws on the first lookup. Adding such a name means widening
        // the limits.
        for (const auto& entry : table())
            groups.at(entry.name.size() - kShortest).push_back(&entry);
        return groups;
    }();
    // This must come before the subtraction below, which is unsigned: a name of 9 bytes would wrap
    // to a huge index.
    if (name.size() < kShortest || name.size() > kLongest)
        return nullptr;
    for (const Command* entry : by_length[name.size() - kShortest])
        if (entry->name == name)
            return entry;
    return nullptr;
}

bool command_handler(AppState& state, shell::CommandRequest& request)
{
    const Command* entry = find_command(request.name);
    // An unknown name and a fetched request for an unmarked command end alike, before anything has
    // run or replied.
    if (!entry || (request.fetched && !entry->fetchable))
        return false;
    serve(*entry, state, request);
    return true;
}

void serve(const Command& command, AppState& state, shell::CommandRequest& request)
{
    if (command.mode == Mode::sync) {
        // The reply is given before serve returns, so the calling thread is held for as long as
        // the body takes.
        request.reply(command.run(state, request.args));
        return;
    }
    // Every asynchronous request gets a thread of its own: tasks never wait behind each other.
    try {
        // The detached thread may outlast this call and the request, so it owns its run function,
        // arguments and reply. The arguments are moved to avoid a copy, but the reply is copied
        // because the catch below still needs the request's own. The state is captured by
        // reference and has to outlive the thread.
        std::thread([run = command.run, &state, args = std::move(request.args), reply = request.reply]() {
            reply(run(state, args));
        }).detach();
    } catch (const std::system_error& error) {
        // std::thread throws system_error when no thread can be started. The body has not run
        // then, and the page still gets an answer.
        request.reply(fail(std::string("unable to start the command's task: ") + error.what()));
    }
}

} // namespace ambrel::app
