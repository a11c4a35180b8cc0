/*
 * Prints a startup failure, then ends the process without running exit handlers.
 */
#include <cstdio>
#include <unistd.h>

#include "shell/shell.hpp"

namespace ambrel::shell {

void fatal_startup_error(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    _exit(101);
}

} // namespace ambrel::shell
