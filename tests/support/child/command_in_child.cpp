// One command on a site in a process of its own, for the tests that kill it at random moments:
//   command_in_child refresh|upload DATA_FOLDER SITE_ID
// "refresh" runs refresh_remote_media, "upload" upload_pending. The site's password is read from
// the Secret Service of the session it inherits.
//   command_in_child hold DATA_FOLDER
// starts on the store as the application does, its lock first, writes "held" to standard output
// and waits to be killed; "busy" when another process holds the store.

#include <cstdio>
#include <string>

#include <unistd.h>

#include "commands/refresh.hpp"
#include "commands/upload.hpp"
#include "state/app_state.hpp"
#include "state/store_lock.hpp"

namespace {

int hold(const char* data_dir)
{
    auto lock = ambrel::lock_store(data_dir);
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().c_str());
        return 1;
    }
    if (!*lock) {
        std::printf("busy\n");
        return 1;
    }
    auto state = ambrel::init_app_state(data_dir, std::move(**lock));
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "hold")
        return hold(argv[2]);
    if (argc != 4)
        return 2;
    const std::string command = argv[1];
    if (command != "refresh" && command != "upload")
        return 2;
    auto state = ambrel::init_app_state(argv[2]);
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    auto done = command == "refresh" ? ambrel::commands::refresh_remote_media(**state, argv[3])
                                     : ambrel::commands::upload_pending(**state, argv[3]);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
