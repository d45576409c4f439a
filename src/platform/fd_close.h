#pragma once
// Closing a descriptor the caller keeps in a variable.
#include <unistd.h>

namespace kestrune::platform {

// Closes `fd` when open and marks it closed, so a second call is harmless.
inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace kestrune::platform
