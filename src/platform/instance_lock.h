#pragma once
// One running copy per user: an exclusive advisory lock on a 0600 file named
// after the instance name. The kernel frees it when the process ends.
#include <filesystem>
#include <string>

namespace kestrune::platform {

enum class InstanceLockResult { acquired, held_elsewhere, failed };

struct InstanceLockOutcome {
  InstanceLockResult result = InstanceLockResult::failed;
  std::string error;  // why the lock file could not be created (failed only)
};

// The folder of lock files: $XDG_RUNTIME_DIR when it names an existing folder,
// else the roaming per-user folder (made, private, when missing).
std::filesystem::path instance_lock_dir();
// File name for an instance name ("Local\\Pelorin_Single_Instance_V1" ->
// "Local_Pelorin_Single_Instance_V1.lock").
std::string instance_lock_file_name(const std::string& instance_name);

// Takes the lock without waiting. On success the descriptor stays open (and the
// lock held) until the process ends.
InstanceLockOutcome acquire_instance_lock(const std::string& instance_name);
InstanceLockOutcome acquire_instance_lock_at(const std::filesystem::path& lock_file);

}  // namespace kestrune::platform
