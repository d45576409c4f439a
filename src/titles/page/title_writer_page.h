#pragma once
// The product-title writer page of the workspace: two folder cards, the
// instruction panel, the settings panel and the action row in a scrolling
// left column, the task log on the right. Built in the dark look; the
// workspace calls apply_theme once the main window's layout exists and on
// every change of look, and reload_models before every showing.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/json_text.h"
#include "titles/engine/title_run.h"
#include "platform/paths.h"
#include "ui/desktop_open.h"
#include "ui/dialogs.h"
#include "ui/tk.h"

namespace kestrune::titles {

// What the page needs of the main window. A missing dialog set leaves the
// folder choosers without effect.
struct TitleWriterServices {
  ui::Dialogs* dialogs = nullptr;
  // Hands the run's reports to the Tk thread; without it nothing starts.
  UiPost post;
  // The title keys as the main window holds them now, read at every start so
  // that renewed keys reach the next run; without it the keys given at
  // construction stay.
  std::function<std::map<std::string, std::string>()> current_keys;
  // Opens a folder card's folder; platform::open_folder when not given.
  ui::FolderOpener open_folder;
  std::filesystem::path program_dir = platform::runtime_dir();
  // Called once a run has started (the main window remembers its folders).
  std::function<void()> started;
};

// The page's widgets that others read back (tests, the look).
struct TitleWriterWidgets {
  std::string header, header_title, header_subtitle;
  std::string left_canvas, left_scroll, left;
  std::string folders;
  std::string prompt_panel, prompt_bar, prompt_title, prompt_hint, prompt_options, system_prompt_box,
      prompt_language_box, product_name_prompt_label, product_name_entry, prompt_wrap, prompt, prompt_scroll;
  std::string settings_panel, settings_host, params_title, platform_label, platform_box, model_label, model_box,
      prefix_label, prefix_entry, suffix_label, suffix_entry, output_label, excel_check, rename_check;
  std::string action, start_btn, stop_btn, status_label, progress;
  std::string log_frame, log_header, log_title, log_summary, log, log_scroll;
};

// The Tcl variables of the page's fields.
struct TitleWriterVariables {
  std::string input, output, platform, system_prompt, prompt_language, prefix, suffix, product_name, model, excel,
      rename, status;
};

class TitleWriterPage {
 public:
  // Builds the page as the classic frame `path`. `api_keys` maps "openai"
  // and "volcengine" to their keys; the page keeps its own copy.
  TitleWriterPage(ui::Tk& tk, const std::string& path, const std::map<std::string, std::string>& api_keys,
                  TitleWriterServices services = {});
  ~TitleWriterPage();
  TitleWriterPage(const TitleWriterPage&) = delete;
  TitleWriterPage& operator=(const TitleWriterPage&) = delete;

  const std::string& path() const;
  const TitleWriterWidgets& widgets() const;
  const TitleWriterVariables& variables() const;
  // A field's current text.
  std::string value(const std::string& variable) const;

  // Puts the page into the light or the dark look; the same call twice
  // leaves the page as one call does.
  void apply_theme(bool light);
  // Reads the title models and the built-in instructions again and keeps the
  // model choice while it is still offered.
  void reload_models();
  // The instruction source's pick, as "<<ComboboxSelected>>" runs it.
  void change_system_prompt();
  // The start and stop buttons.
  void start();
  void stop();
  // The folder cards' browse buttons.
  void choose_input();
  void choose_output();
  // A folder card's "打开文件夹" with the card's current text.
  void open_folder(const std::string& value);

  // The open prompt pop-up and its editor; empty while none is open.
  std::string prompt_popup() const;
  std::string prompt_popup_editor() const;

  const ojson& models() const;
  const std::map<std::string, std::string>& builtin_title_prompts() const;
  const std::string& custom_prompt_buffer() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::titles
