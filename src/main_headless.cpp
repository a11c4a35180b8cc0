/*
 * Prints a notice to stderr and exits with status 0.
 */
#include <cstdio>

int main()
{
    std::fputs("Ambrel: the desktop window is not built yet; only the core library and its tests are.\n", stderr);
    return 0;
}
