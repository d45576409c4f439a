#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, `kill <pid>`, Ctrl+C in the terminal
// that started the program) ask the program to close rather than end it on
// the spot: paid replies may be on their way, and an orderly close waits for
// them. The handler only records the request and writes one byte to a pipe
// the window's thread watches; a second such signal finds the default action
// back in place and ends the process at once, as a user who insists expects.
namespace kestrune::platform {

// Installs the handlers once per process; later calls do nothing. Nothing is
// blocked, so children start with the default dispositions after exec.
void install_stop_signals();

// The pipe end that becomes readable once a stop signal came; -1 while none
// are installed. Reading it drains the byte; the request itself stays.
int stop_signal_fd() noexcept;

// Drains the pipe; returns whether a stop signal came. The window's thread.
bool take_stop_signal() noexcept;

}  // namespace kestrune::platform
