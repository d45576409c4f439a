#pragma once
// The questions and notices the window puts to the user. The window asks
// through this interface; the program's form shows Tk's own dialogs, and tests
// pass a recorder that answers without waiting for a person.
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::ui {

class Tk;

// One entry of a file chooser's type list: "图片" with "*.png", "*.jpg".
struct FileType {
  std::string label;
  std::vector<std::string> patterns;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void info(const std::string& title, const std::string& message) = 0;
  virtual void warning(const std::string& title, const std::string& message) = 0;
  virtual void error(const std::string& title, const std::string& message) = 0;
  // True for "yes".
  virtual bool ask_yes_no(const std::string& title, const std::string& message) = 0;
  // True for "yes"; "no" is the answer Enter gives, for questions whose "yes"
  // costs the user money or results.
  virtual bool ask_yes_no_default_no(const std::string& title, const std::string& message) = 0;
  // nullopt when the user cancels.
  virtual std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                             const std::filesystem::path& initial_dir = {}) = 0;
  virtual std::optional<std::filesystem::path> choose_file(const std::string& title,
                                                           const std::filesystem::path& initial_dir = {},
                                                           const std::vector<FileType>& types = {}) = 0;
};

// tk_messageBox, tk_chooseDirectory and tk_getOpenFile over a parent window;
// every text goes to Tk as a word of its own. Main thread only.
class TkDialogs : public Dialogs {
 public:
  explicit TkDialogs(Tk& tk, std::string parent = ".") : tk_(tk), parent_(std::move(parent)) {}
  void info(const std::string& title, const std::string& message) override;
  void warning(const std::string& title, const std::string& message) override;
  void error(const std::string& title, const std::string& message) override;
  bool ask_yes_no(const std::string& title, const std::string& message) override;
  bool ask_yes_no_default_no(const std::string& title, const std::string& message) override;
  std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                     const std::filesystem::path& initial_dir = {}) override;
  std::optional<std::filesystem::path> choose_file(const std::string& title,
                                                   const std::filesystem::path& initial_dir = {},
                                                   const std::vector<FileType>& types = {}) override;

 private:
  std::string message_box(const char* icon, const char* type, const std::string& title, const std::string& message,
                          const char* default_button = nullptr);
  Tk& tk_;
  std::string parent_;
};

// Where a folder chooser opens for a field holding `field`: that folder while
// it exists, else the home folder.
std::filesystem::path chooser_start_folder(std::string_view field);

// Records every dialog and answers from queued answers: "yes" (kind "yes_no"),
// "no" (kind "yes_no_default_no") and cancel when none is queued.
class RecordingDialogs : public Dialogs {
 public:
  struct Call {
    std::string kind;  // "info", "error", "warning", "yes_no", "yes_no_default_no", "folder", "file"
    std::string title;
    std::string message;  // the message, or the initial folder of a chooser
  };
  std::vector<Call> calls;
  std::deque<bool> yes_no_answers;
  std::deque<std::optional<std::filesystem::path>> folder_answers;
  std::deque<std::optional<std::filesystem::path>> file_answers;

  void info(const std::string& title, const std::string& message) override;
  void warning(const std::string& title, const std::string& message) override;
  void error(const std::string& title, const std::string& message) override;
  bool ask_yes_no(const std::string& title, const std::string& message) override;
  bool ask_yes_no_default_no(const std::string& title, const std::string& message) override;
  std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                     const std::filesystem::path& initial_dir = {}) override;
  std::optional<std::filesystem::path> choose_file(const std::string& title,
                                                   const std::filesystem::path& initial_dir = {},
                                                   const std::vector<FileType>& types = {}) override;
};

}  // namespace kestrune::ui
