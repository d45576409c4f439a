#include "platform/platform_error.h"

#include <string.h>

namespace kestrune::platform {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace kestrune::platform
