#pragma once
// The table of the page's commands and the handler that serves them.
//
// Adding a command is one line in the table of command_table.cpp:
//     command<Mode::sync>("list_media", commands::list_media, text("siteId")),
// naming the body and its arguments in reading order; the body takes AppState& and the values
// read, and returns Result<T> for any T that models::json_text writes (Status answers null).

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "state/app_state.hpp"

namespace ambrel::app {

enum class Mode { sync, async };

struct Command {
    std::string_view name;
    Mode mode;
    // Reads the arguments in order and runs the body; the reply is the result's JSON text.
    std::function<shell::Reply(AppState&, const nlohmann::json& args)> run;
    // Also answered to the page's fetch of the application's address (a request marked
    // `fetched`): the commands whose answers may be large, which read and change nothing else.
    bool fetchable = false;
};

// The commands whose bodies have landed.
std::span<const Command> command_table();

// The command with exactly this name, or none.
const Command* find_command(std::string_view name);

// Runs one command for a request: a synchronous one at once on the calling thread, an
// asynchronous one on a thread of its own that replies when it ends.
void serve(const Command& command, AppState& state, shell::CommandRequest& request);

// Serves one request of the page: synchronous commands at once on the calling (main) thread,
// asynchronous ones on a thread of their own. Answers false, leaving the request unanswered,
// for a name that is no command, and for a fetched request of a command not made for it.
bool command_handler(AppState& state, shell::CommandRequest& request);

} // namespace ambrel::app
