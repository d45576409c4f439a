#pragma once
// Named moments between two durable writes, where a program that ends
// abruptly leaves a state of its own: the test build of the program may end
// itself there, so that a test meets exactly that state without waiting for
// a lucky kill. The shipped program installs no hook; a moment passed without
// one costs a load.
#include <string_view>

namespace kestrune::kill_points {

// A request's recovery journal holds a reply with a result to fetch; the
// record of the run that sent it does not know yet.
inline constexpr std::string_view JOURNAL_ANSWERED = "journal-answered";

using Hook = void (*)(std::string_view point);

// Installs the hook every later reach() calls; once, before any other thread.
void install(Hook hook);

// Calls the installed hook with `point`; nothing without one.
void reach(std::string_view point);

}  // namespace kestrune::kill_points
