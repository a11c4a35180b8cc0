/*
 * Hands control to the application's run() and exits with status 0 once it returns.
 */
#include "app/run.hpp"

int main()
{
    ambrel::app::run();
}
