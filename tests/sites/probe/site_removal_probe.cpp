// The application's state in a process of its own, ended as the window ends it: at once, with
// nothing run at exit (_exit).
//   site_removal_probe remove DATA_DIR SITE_ID   removes the site, then quits at once
//   site_removal_probe start DATA_DIR            starts as the window does and quits once the
//                                                background work of the start has ended
// Prints "ok" (exit 0) or the failure's message (exit 1).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "commands/sites.hpp"
#include "state/app_state.hpp"

using namespace ambrel;

namespace {

[[noreturn]] void quit(const Status& status)
{
    std::puts(status ? "ok" : status.error().c_str());
    std::fflush(stdout);
    ::_exit(status ? 0 : 1);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string action = argc > 2 ? argv[1] : "";
    if (!(action == "remove" && argc == 4) && !(action == "start" && argc == 3)) {
        std::fputs("usage: site_removal_probe remove DATA_DIR SITE_ID | start DATA_DIR\n", stderr);
        return 2;
    }
    auto state = init_app_state(argv[2]);
    if (!state)
        quit(fail(state.error()));
    if (action == "remove")
        quit(commands::remove_site(**state, argv[3]));
    const Status resumed = commands::resume_credential_removals(**state);
    if (!(*state)->background.wait_idle(std::chrono::seconds(30)))
        quit(fail("the background work of the start did not end"));
    quit(resumed);
}
