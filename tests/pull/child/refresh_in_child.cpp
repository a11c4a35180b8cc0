// One refresh of a site in a process of its own, for the tests that kill it at random moments:
//   refresh_in_child DATA_FOLDER SITE_ID
// The site's password is read from the Secret Service of the session it inherits.

#include <cstdio>

#include "commands/refresh.hpp"
#include "state/app_state.hpp"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    auto state = ambrel::init_app_state(argv[1]);
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    auto listed = ambrel::commands::refresh_remote_media(**state, argv[2]);
    if (!listed) {
        std::fprintf(stderr, "%s\n", listed.error().c_str());
        return 1;
    }
    return 0;
}
