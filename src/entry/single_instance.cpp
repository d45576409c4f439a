#include "entry/single_instance.h"

#include "platform/instance_lock.h"

namespace kestrune::entry {

bool acquire_single_instance(const MessageBoxFn& show) {
  auto outcome = platform::acquire_instance_lock(SINGLE_INSTANCE_NAME);
  switch (outcome.result) {
    case platform::InstanceLockResult::acquired:
      return true;
    case platform::InstanceLockResult::held_elsewhere:
      show("KestruneAI", ALREADY_RUNNING_TEXT, ui::Icon::info);
      return false;
    case platform::InstanceLockResult::failed:
      // Ending without a word would leave the user wondering why nothing opened.
      show("KestruneAI", "无法启动：单实例检查失败。\n" + outcome.error, ui::Icon::error);
      return false;
  }
  return false;
}

}  // namespace kestrune::entry
