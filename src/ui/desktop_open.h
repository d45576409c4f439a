#pragma once
// Opening a file or folder with the desktop's own programs from a control,
// and telling the user in one wording when no program opens it: the opener is
// missing, cannot be started, or ends with a failure status (xdg-open's 3 and
// 4 when the desktop has no program for a folder). Every control that opens
// a file or folder of the program goes through here.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ui/mailbox.h"

namespace kestrune::ui {

class Dialogs;

// Shows the sentence why the opener failed; called on the Tk thread.
using OpenFailureReport = std::function<void(const std::string& message)>;
// An opener of folders with platform::open_folder's contract (tests put a
// recorder in its place).
using FolderOpener = std::function<bool(const std::filesystem::path&, std::function<void(int status)>)>;

// "无法打开<what>：<reason>", the sentence of every such failure.
std::string open_failure_message(std::string_view what, std::string_view reason);

// An error box "打开失败" over `dialogs`, which must outlive what `post` runs.
OpenFailureReport open_failure_box(Dialogs& dialogs);

// Hands `target` to the desktop's opener. `report` gets
// open_failure_message(what, ...) at once when the opener cannot be started,
// and later, through `post` (which runs a call on the Tk thread or drops it
// once its owner is gone), when the opener ends with a failure status.
void open_reporting(const std::filesystem::path& target, std::string_view what, const Mailbox::PostFn& post,
                    OpenFailureReport report);

// The same for a folder ("文件夹"), through `opener` (platform::open_folder
// when empty): only an existing directory reaches it, made absolute. False,
// with nothing opened or reported, for anything else.
bool open_folder_reporting(const std::filesystem::path& folder, const Mailbox::PostFn& post, OpenFailureReport report,
                           const FolderOpener& opener = {});

}  // namespace kestrune::ui
