#pragma once
// The desktop shell as the core sees it, whatever the platform: a builder that takes the
// facilities the page may use, the handler of the application's commands, the setup hook and
// the path scope of the opener, then runs the one window and the event loop.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/result.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"

namespace ambrel::shell {

enum class Facility { dialog, opener };

// Runs once on the main thread after the window exists; no request of the page is answered
// before it returns.
using SetupHook = std::function<Status()>;

// The folders inside which the opener may open local paths, read at call time.
using PathScope = std::function<Result<std::vector<std::filesystem::path>>()>;

// What a launch knows when another process holds what its single-instance key stands for.
struct HeldElsewhere {
    // Said to the user when no process answers for the key.
    std::string message;
    // Asked again while the launch waits: whether it is still so. False once the other process
    // has ended and this one holds it now.
    std::function<bool()> still_held;
};

class Builder {
public:
    Builder& facility(Facility facility)
    {
        facilities_.push_back(facility);
        return *this;
    }
    Builder& command_handler(CommandHandler handler)
    {
        handler_ = std::move(handler);
        return *this;
    }
    Builder& setup(SetupHook hook)
    {
        setup_ = std::move(hook);
        return *this;
    }
    Builder& path_scope(PathScope scope)
    {
        scope_ = std::move(scope);
        return *this;
    }
    // One process at a time for this key (the application data folder, which holds the store):
    // a launch that finds a process running with the same key brings that process's window
    // forward and ends with status 0 before its window or its setup hook exist.
    // `held_elsewhere`: the caller knows that another process holds what the key stands for, one
    // the session bus may not reach (none, or another). Such a launch never answers for the key
    // itself while that lasts: it waits a few seconds for a process to answer for it and hands
    // over; where none does, it writes the message to standard error, shows it in a dialog and
    // ends with status 0 once the dialog is closed.
    Builder& single_instance(std::string key, std::optional<HeldElsewhere> held_elsewhere = std::nullopt)
    {
        instance_key_ = std::move(key);
        held_elsewhere_ = std::move(held_elsewhere);
        return *this;
    }

    // Builds the application from the context and runs the event loop on the calling (main)
    // thread. Never returns: closing the window ends the process with status 0; a failure
    // before the page is served writes its message to standard error and ends it with 101.
    // Implemented by the platform backend.
    [[noreturn]] void run(AppContext context);

private:
    std::vector<Facility> facilities_;
    CommandHandler handler_;
    SetupHook setup_;
    PathScope scope_;
    std::optional<std::string> instance_key_;
    std::optional<HeldElsewhere> held_elsewhere_;
};

// Writes the message to standard error and ends the process with status 101.
[[noreturn]] void fatal_startup_error(const std::string& message);

} // namespace ambrel::shell
