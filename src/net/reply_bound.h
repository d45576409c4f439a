#pragma once
// The whole-reply bound of every request: the longest one call of `send` may
// take from its start to the end of its reply, redirects included, however
// its bytes trickle. The read time-out counts only silence, so a reply that
// sends a byte now and then would otherwise hold its worker forever.
namespace kestrune::net {

// Long enough for a provider that sends keep-alive bytes while a picture or a
// video is made, and for a 200 MiB download at a few megabits a second.
inline constexpr double WHOLE_REPLY_SECONDS = 30 * 60;

// The bound in force, in seconds: WHOLE_REPLY_SECONDS unless set. A request
// is never cut short of its own connect and read time-outs together.
double whole_reply_seconds();
// For tests, which cannot wait half an hour: the bound for every later request.
void set_whole_reply_seconds(double seconds);

}  // namespace kestrune::net
