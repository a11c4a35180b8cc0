#pragma once
// The process: builds the application in the desktop shell and runs it.

namespace ambrel::app {

// Registers the dialogs, the opener, command_handler and the setup hook, builds the context
// on a thread of its own and runs the event loop. Never returns on a normal run: the process
// ends when the window closes (status 0) or at a start-up failure (status 101).
void run();

} // namespace ambrel::app
