#pragma once
// Lets permission bits count for the calling thread even when it runs as
// root: the capabilities that override them leave the thread's effective set
// and come back at the end of the scope. Threads the thread starts meanwhile
// inherit the narrower set, so a worker started inside the scope is refused
// too. For tests of a folder the seller cannot write to (mode 0555).
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace kestrune::testing {

class PermissionBitsHold {
 public:
  PermissionBitsHold() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    ok_ = ::syscall(SYS_capget, &header, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct narrowed[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      narrowed[cap / 32].effective &= ~(1u << (cap % 32));
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    ok_ = ::syscall(SYS_capset, &header, narrowed) == 0;
  }
  ~PermissionBitsHold() {
    if (!ok_) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &header, saved_);
  }
  PermissionBitsHold(const PermissionBitsHold&) = delete;
  PermissionBitsHold& operator=(const PermissionBitsHold&) = delete;

  // False when the capabilities could not be narrowed: the test cannot prove
  // anything and should say so.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  __user_cap_data_struct saved_[2]{};
};

}  // namespace kestrune::testing
