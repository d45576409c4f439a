#pragma once
// The administrator's dialog for the customer-service QR codes of the entrance
// catalogue: add, rename, replace and delete entries on a working copy, then
// hand the list back to the owner's catalogue document. Every chosen picture
// is written anew as a PNG into the managed asset folder. Tk thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "imaging/fit_box.h"
#include "ui/dialogs.h"
#include "ui/tk.h"

namespace kestrune::widgets {

// What the dialog needs of the window that owns the catalogue document.
class SupportEditorHost {
 public:
  virtual ~SupportEditorHost() = default;
  // The owner's Tk widget: master of the dialog; its top-level window is the
  // one the dialog stays in front of.
  virtual std::string window() = 0;
  // The catalogue document in memory: read once when the dialog opens, its
  // "customer_service" replaced on save.
  virtual ojson& catalog() = 0;
  // A classic label telling the owner's save state.
  virtual std::string saved_badge() = 0;
};

// The folder of the managed file an entry's image names: only "managed/"
// followed by a plain file name is accepted (no further folders, no "." or
// ".."); anything else throws kestrune::Error.
std::filesystem::path managed_asset_path(const std::filesystem::path& managed_root, std::string_view image);

// Writes the picture of `chosen`, turned upright and as RGB without alpha at
// its own size, as "support_<32 hex>.png" in `managed_root` (created when
// missing) and returns "managed/" with that name. The file goes through a
// temporary sibling and is never written over an existing one; it carries no
// metadata. Throws kestrune::Error for a file that cannot be read, is no
// picture or is too large, and for a failed write.
std::string store_support_picture(const std::filesystem::path& managed_root, const std::filesystem::path& chosen);

// The preview size of a picture: inside 280 x 280, smaller ones enlarged.
PixelSize support_editor_fit(int width, int height);

class SupportEditor {
 public:
  using Resolver = std::function<std::filesystem::path(const std::string& image)>;

  // Opens the dialog and returns at once; the dialog holds the grab until it
  // closes. `host` and `dialogs` must outlive the dialog; without `dialogs`
  // Tk's own, over the dialog, are used.
  SupportEditor(ui::Tk& tk, SupportEditorHost& host, std::filesystem::path managed_root, Resolver asset_resolver,
                ui::Dialogs* dialogs = nullptr);

  // The dialog window; it lives until it is closed, this object is a handle.
  const std::string& window() const;
  const std::string& listbox() const;
  const std::string& preview() const;
  // The Tcl variable of the name field.
  const std::string& name_variable() const;
  const std::vector<ojson>& items() const;
  std::optional<size_t> index() const;

  // The dialog's operations, as its controls run them.
  void select();
  void add();
  void replace();
  void remove();
  void save();
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::widgets
