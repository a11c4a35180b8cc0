#pragma once
// What travels over the IPC bridge between the page and the core, without any window toolkit:
// a request names a command and carries one JSON object of arguments; its reply is the
// result's JSON text, or one message with which the page's call fails.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/result.hpp"

namespace ambrel::shell {

// JSON text of the result ("null" for none), or the failure's message.
using Reply = Result<std::string>;

// Delivers a reply to the page. It may be called once, from any thread: the shell hands the
// reply over to the main thread, where the page's values live.
using Replier = std::function<void(Reply)>;

struct CommandRequest {
    std::string name;
    nlohmann::json args; // an object; anything else counts as no arguments
    Replier reply;
    // Asked for through the application's own address (kCommandPath) rather than the bridge: the
    // page fetch()es the answer's text. Only the commands made for it take such a request.
    bool fetched = false;
};

// Answers whether it took the request; a request it does not take is left unanswered and the
// shell answers "Command {name} not found".
using CommandHandler = std::function<bool(CommandRequest&)>;

inline std::string command_not_found(const std::string& name)
{
    return "Command " + name + " not found";
}

// The answer to a request for a command from any page but the application's own.
inline constexpr const char* kNotOwnPage = "Commands are served only to the application's own page";

} // namespace ambrel::shell
