// The program's start-up: the process, the application context, the window
// "main" with its page and bridge, and the main loop.
#pragma once

namespace tolvaske::shell {

// Never returns: the process ends with status 0 when the window closes, or
// with status 101 and a message on standard error when start-up fails.
[[noreturn]] void run();

}  // namespace tolvaske::shell
