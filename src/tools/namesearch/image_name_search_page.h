#pragma once
// The name search page of the batch image tool: a folder, a list of names
// (typed, pasted or imported from a document), a match mode, and a search
// that copies every matching image into a dated Desktop folder, with a record
// pane. Imports and searches run on one worker thread at a time, which only
// leaves messages in the page's queue; the page takes them every 100 ms.
// Tk thread only, except where noted.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/batch_tool_host.h"
#include "tools/namesearch/search_messages.h"
#include "ui/tk.h"
#include "widgets/rounded_button.h"

namespace kestrune::tools::namesearch {

// The page's widgets and variables that others read back (tests, the look).
struct NameSearchWidgets {
  std::string page, source_entry, query, log, mode_box, status_label;
  std::vector<std::string> frames, labels, texts;
  // Tcl variables.
  std::string source, mode, status;
};

class ImageNameSearchPage {
 public:
  // Builds the page as the frame `path`; the caller places it. `host` gives
  // the look, the dialogs, the timers, the folder opener and the handler of
  // failing callbacks.
  ImageNameSearchPage(ui::Tk& tk, const std::string& path, BatchToolHost host, std::function<void()> on_back);
  ~ImageNameSearchPage();
  ImageNameSearchPage(const ImageNameSearchPage&) = delete;
  ImageNameSearchPage& operator=(const ImageNameSearchPage&) = delete;

  const std::string& path() const;
  const NameSearchWidgets& widgets() const;
  // In creation order: back, browse, import, start, stop, open.
  const std::vector<widgets::RoundedButton>& buttons() const;
  const widgets::RoundedButton& start_btn() const;
  const widgets::RoundedButton& stop_btn() const;
  const widgets::RoundedButton& open_btn() const;
  const std::optional<std::string>& last_folder() const;
  // The stop flag a search reads; any thread.
  bool stop_requested() const;
  // Whether the import or search thread is still running; any thread.
  bool worker_alive() const;
  // Messages waiting for the next poll.
  std::size_t queued() const;
  // Leaves a message as a worker would (tests); any thread.
  void post_event(SearchEvent event);

  void apply_theme(bool light);
  void choose_source();
  void append(const std::string& text);
  void open_result();
  void start();
  void import_file();
  void busy(bool flag);
  void poll();
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::tools::namesearch
