#pragma once
// One running copy per user.
#include <functional>
#include <string>

#include "ui/message_box.h"

namespace kestrune::entry {

inline constexpr const char* SINGLE_INSTANCE_NAME = "Local\\Pelorin_Single_Instance_V1";
inline constexpr const char* ALREADY_RUNNING_TEXT = "软件已经在运行，请勿重复打开。";

using MessageBoxFn = std::function<void(const std::string& title, const std::string& message, ui::Icon icon)>;

// True when this process is the only running copy and now holds the guard.
// When another copy runs, tells the user so (information box) and returns
// false. When the guard cannot be set up at all, shows the reason in an error
// box and returns false.
bool acquire_single_instance(const MessageBoxFn& show = ui::show_pre_window_message);

}  // namespace kestrune::entry
