// One command on a site in a process of its own, for the tests that kill it at random moments:
//   command_in_child refresh|upload DATA_FOLDER SITE_ID
// "refresh" runs refresh_remote_media, "upload" upload_pending. The site's password is read from
// the Secret Service of the session it inherits.

#include <cstdio>
#include <string>

#include "commands/refresh.hpp"
#include "commands/upload.hpp"
#include "state/app_state.hpp"

int main(int argc, char** argv)
{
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
