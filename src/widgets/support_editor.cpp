/*
 * Edits a copy of the catalogue's customer-service entries in a modal Tk window and puts the list
 * back only on save. The controls reach State through one Tcl command whose first word picks the
 * operation, and the public methods run the same functions. Listbox row, `index`, name field and
 * preview must stay on one entry: typed text enters `items` only through commit_name, which
 * therefore runs before the dialog moves on or saves. A chosen picture is decoded, rewritten as
 * PNG and stored at once. Destroying the window, by whatever route, ends in gone.
 */
#include "widgets/support_editor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/json_text.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "imaging/image_bytes.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "platform/platform_error.h"
#include "records/random_id.h"
#include "ui/photo.h"
#include "widgets/customer_service_items.h"
#include "widgets/fitted_photo.h"
#include "widgets/support_hover.h"
#include "widgets/widget_support.h"

namespace kestrune::widgets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManagedPrefix = "managed/";
constexpr int kPreviewBox = 280;
constexpr const char* kDefaultName = "联系客服";
constexpr const char* kNothingConfigured = "暂未配置二维码";
constexpr const char* kCodeFileUnavailable = "二维码文件不可用，请更换图片";
constexpr const char* kBadPictureTitle = "图片读取失败";
constexpr const char* kBadPictureMessage = "请选择有效的二维码图片。";

[[noreturn]] void write_failed(const fs::path& path, int err) {
  throw Error("无法保存二维码图片：" + path.string() + "（" + platform::os_error_text(err) + "）");
}

// Writes `bytes` as the new file `target`: flushed in a temporary sibling,
// then moved in without replacing anything. False when the name is taken.
bool write_new_file(const fs::path& target, std::string_view bytes) {
  // The temporary sits beside the target, so the later rename stays within one filesystem;
  // O_NOFOLLOW refuses a symbolic link in its place.
  platform::TempSibling tmp(target);
  const int fd = tmp.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) write_failed(tmp.path(), errno);
  size_t written = 0;
  // write may accept fewer bytes than asked: if 4096 of 10000 go first, the next call starts at
  // 4096 and offers 5904. EINTR means nothing was written, so the same range is offered again.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause is kept before it runs.
      const int err = errno;
      ::close(fd);
      write_failed(tmp.path(), err);
    }
    written += static_cast<size_t>(n);
  }
  // The data is flushed before the file gets its final name, so that a crash does not leave the
  // name on a half-written picture.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    write_failed(tmp.path(), err);
  }
  if (::close(fd) != 0) write_failed(tmp.path(), errno);
  // `taken` tells a name already in use from the other ways publish can fail: the first returns
  // false so that the caller can pick another name, the rest throw.
  bool taken = false;
  const int moved = tmp.publish([&] {
    if (platform::rename_no_replace(tmp.path(), target)) return 0;
    taken = true;
    return -1;
  });
  if (moved != 0 && !taken) write_failed(target, errno);
  return moved == 0;
}

}  // namespace

fs::path managed_asset_path(const fs::path& managed_root, std::string_view image) {
  // substr clamps its length, so a text shorter than the prefix compares unequal and ends here,
  // and the substr below cannot start past the end. "managed/a.png" becomes managed_root/a.png.
  if (image.substr(0, kManagedPrefix.size()) != kManagedPrefix) throw Error("二维码不在受管文件夹中");
  const std::string_view name = image.substr(kManagedPrefix.size());
  // Both kinds of separator are refused so that the result is a direct child of managed_root; a
  // NUL would cut the path short in a system call.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    throw Error("二维码文件名无效");
  return managed_root / fs::path(std::string(name));
}

std::string store_support_picture(const fs::path& managed_root, const fs::path& chosen) {
  std::error_code ec;
  fs::create_directories(managed_root, ec);
  if (ec) throw Error("无法创建二维码文件夹：" + managed_root.string());
  // Reading stays outside the try block, so its errors reach the caller unchanged; only libvips
  // errors are turned into the conversion message.
  const std::string bytes = read_interface_picture(chosen);
  std::string png;
  try {
    const imaging::DecodedPicture picture = imaging::decode_image_bytes(bytes);
    vips::VImage rgb = imaging::to_srgb8(picture.image);
    // Keeps bands 0 to 2 and drops the alpha without blending it into a background.
    if (imaging::has_alpha_band(rgb)) rgb = rgb.extract_band(0, vips::VImage::option()->set("n", 3));
    png = imaging::encode_png(rgb);
  } catch (const vips::VError&) {
    throw Error("二维码图片无法转换：" + chosen.string());
  }
  // A fresh random name is taken only by a file of our own: try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string name = "support_" + random_uuid_hex() + ".png";
    // Only a taken name leads to another round; a failed write throws out of the loop. The result
    // holds the prefix and not the real folder, which is the form managed_asset_path accepts.
    if (write_new_file(managed_root / name, png)) return std::string(kManagedPrefix) + name;
  }
  throw Error("无法为二维码图片取得新文件名");
}

PixelSize support_editor_fit(int width, int height) {
  return imaging::fit_inside(width, height, kPreviewBox, kPreviewBox);
}

// Shared by the handle and the open dialog's Tcl command. Between operations `index` is empty
// exactly when `items` is, and otherwise names an existing entry; code that changes `items` has to
// restore this through refresh.
struct SupportEditor::State {
  ui::Tk& tk;
  SupportEditorHost& host;
  fs::path managed_root;
  Resolver resolver;
  std::unique_ptr<ui::Dialogs> own_dialogs;
  // Points to the caller's object or to `own_dialogs`; only the latter is freed with the state.
  ui::Dialogs* dialogs = nullptr;
  std::string window;
  std::string listbox;
  std::string preview;
  std::string name_var;
  std::string command;
  std::vector<ojson> items;
  std::optional<size_t> index;
  std::optional<ui::Photo> photo;

  std::string name_field() { return tk.eval({"set", name_var}); }
  void set_name_field(const std::string& text) { tk.eval({"set", name_var, text}); }

  // The field shows the stored name; "联系客服" only when there is none.
  void show_name(const ojson& item) {
    // A stored null shows as a blank field, which the next commit_name turns into the default
    // name.
    auto it = item.find("name");
    if (it == item.end()) return set_name_field(kDefaultName);
    set_name_field(it->is_null() ? std::string() : json_text_form(*it));
  }

  void show_message(const char* text) {
    // The label lets go of the image before the photo behind it is released.
    tk.eval({preview, "configure", "-image", "", "-text", text});
    photo.reset();
  }

  // Rebuilds the rows and overwrites the name field, so a caller that wants to keep typed text
  // commits it first. Tk sends <<ListboxSelect>> for the user's own selections, not for one set by
  // command, so name and preview are filled here directly.
  void refresh(std::optional<size_t> at) {
    tk.eval({listbox, "delete", 0, "end"});
    for (const ojson& item : items) tk.eval({listbox, "insert", "end", support_item_label(item)});
    index = at;
    if (index) {
      tk.eval({listbox, "selection", "clear", 0, "end"});
      tk.eval({listbox, "selection", "set", static_cast<long long>(*index)});
      show_name(items[*index]);
      show_preview();
    } else {
      set_name_field("");
      show_message(kNothingConfigured);
    }
  }

  void select() {
    const auto selected = split_words(tk.eval({listbox, "curselection"}));
    if (selected.empty()) return;
    // Must run while `index` still names the previous entry, whose name is in the field; after the
    // change it would rename the newly selected one.
    commit_name();
    const size_t at = std::stoul(selected[0]);
    if (at >= items.size()) return;
    index = at;
    show_name(items[at]);
    show_preview();
  }

  // A field that is blank after stripping is stored as the default name, so a committed entry has
  // a visible one.
  void commit_name() {
    if (!index || *index >= items.size()) return;
    const std::string name = text::strip(name_field());
    items[*index]["name"] = name.empty() ? std::string(kDefaultName) : name;
  }

  // An empty `index`, an entry without a text "image", a resolver that throws and an undecodable
  // file all end in the same message. The label gets the new image before the assignment releases
  // the old one.
  void show_preview() {
    try {
      const ojson& item = items.at(index.value());
      ui::Photo next = fitted_photo(tk, resolver(item.at("image").get<std::string>()), kPreviewBox, kPreviewBox,
                                    Alpha::drop);
      tk.eval({preview, "configure", "-image", next.name(), "-text", ""});
      photo = std::move(next);
    } catch (const std::exception&) {
      show_message(kCodeFileUnavailable);
    }
  }

  // An empty result means the user chose nothing or has already been told that the picture failed,
  // so callers simply stop. On success the file is already in the managed folder, while the
  // catalogue learns of it only on save.
  std::optional<std::string> choose() {
    const auto chosen = dialogs->choose_file(
        "选择客服二维码", {},
        {ui::FileType{"图片", {"*.png", "*.jpg", "*.jpeg", "*.webp"}}, ui::FileType{"所有文件", {"*.*"}}});
    if (!chosen || chosen->empty()) return std::nullopt;
    try {
      return store_support_picture(managed_root, *chosen);
    } catch (const std::exception&) {
      dialogs->error(kBadPictureTitle, kBadPictureMessage);
      return std::nullopt;
    }
  }

  // Choosing comes first, so a cancelled choice changes nothing. The commit is needed because
  // refresh moves to the new entry. Its name counts the entries: with two present it is 客服3.
  void add() {
    const auto image = choose();
    if (!image) return;
    commit_name();
    ojson entry = ojson::object();
    entry["id"] = random_uuid_hex();
    entry["name"] = "客服" + std::to_string(items.size() + 1);
    entry["image"] = *image;
    items.push_back(std::move(entry));
    refresh(items.size() - 1);
  }

  // Only the image changes: the entry keeps its id, and text being typed in the name field stays
  // there. With no entry to replace, this adds one.
  void replace() {
    if (!index) return add();
    const auto image = choose();
    if (!image) return;
    items[*index]["image"] = *image;
    show_preview();
  }

  // No commit here, since the field belongs to the entry being deleted. The entry that moves up is
  // selected, or else the last: of three, deleting index 1 stays at 1, and deleting index 2 gives
  // min(2, 1) = 1.
  void remove() {
    if (!index) return;
    const size_t old = *index;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(old));
    if (items.empty()) return refresh(std::nullopt);
    refresh(std::min(old, items.size() - 1));
  }

  // The commit must come before close, which unsets the name variable. The new array replaces the
  // old one even when empty, and only in memory; the badge tells the user that the owner still has
  // to save.
  void save() {
    commit_name();
    ojson list = ojson::array();
    for (const ojson& item : items) list.push_back(item);
    host.catalog()["customer_service"] = std::move(list);
    tk.eval({host.saved_badge(), "configure", "-text", "● 有未保存修改", "-bg", "#45391d", "-fg", "#ffca62"});
    close();
  }

  void close() {
    try {
      tk.eval({"destroy", window});
    } catch (const ui::TclError&) {
      // Already gone.
    }
  }

  void build(const std::shared_ptr<State>& self) {
    const std::string master = host.window();
    window = child_path(master, "support_editor");
    tk.eval({"toplevel", window});
    tk.eval({"wm", "title", window, "客服二维码管理"});
    tk.eval({"wm", "geometry", window, "650x510"});
    tk.eval({"wm", "minsize", window, 590, 460});
    tk.eval({"wm", "transient", window, tk.eval({"winfo", "toplevel", master})});
    // Row 1 and column 1 take the spare space, so the panel grows both ways and the listbox in
    // height only.
    tk.eval({"grid", "columnconfigure", window, 1, "-weight", 1});
    tk.eval({"grid", "rowconfigure", window, 1, "-weight", 1});

    const std::string heading = window + ".heading";
    tk.eval({"ttk::label", heading, "-text", "可添加多个客服二维码；保存后还需在入口管理点击“保存并同步客户端”。",
             "-wraplength", 610});
    tk.eval({"grid", heading, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "w", "-padx", 16, "-pady", 14});

    listbox = window + ".list";
    // With -exportselection on, selecting text in the name entry would clear the listbox's row.
    tk.eval({"listbox", listbox, "-width", 23, "-exportselection", 0});
    tk.eval({"grid", listbox, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", ui::Obj::list({16, 10})});
    command = widget_command(tk, listbox, "support_editor",
                             // The dialog keeps its state while it is open, whatever
                             // becomes of the handle.
                             [self](const std::vector<std::string>& args) {
                               if (args.empty()) return std::string();
                               const std::string& what = args[0];
                               if (what == "select") self->select();
                               else if (what == "add") self->add();
                               else if (what == "replace") self->replace();
                               else if (what == "delete") self->remove();
                               else if (what == "save") self->save();
                               else if (what == "cancel") self->close();
                               else if (what == "gone") self->gone();
                               return std::string();
                             });
    tk.eval({"bind", listbox, "<<ListboxSelect>>", ui::Obj::list({command, "select"})});
    // Bound to the listbox because a binding on the toplevel would also run for each child
    // destroyed. The "+" keeps scripts already bound to the event.
    tk.eval({"bind", listbox, "<Destroy>", "+" + ui::Obj::list({command, "gone"}).str()});

    const std::string panel = window + ".panel";
    tk.eval({"ttk::frame", panel, "-padding", 8});
    tk.eval({"grid", panel, "-row", 1, "-column", 1, "-sticky", "nsew", "-padx", ui::Obj::list({0, 16})});
    tk.eval({"ttk::label", panel + ".caption", "-text", "客服名称"});
    tk.eval({"pack", panel + ".caption", "-anchor", "w"});
    tk.eval({"ttk::entry", panel + ".name", "-textvariable", name_var});
    tk.eval({"pack", panel + ".name", "-fill", "x", "-pady", 6});
    preview = panel + ".preview";
    tk.eval({"ttk::label", preview, "-text", "请选择或添加二维码", "-anchor", "center"});
    tk.eval({"pack", preview, "-fill", "both", "-expand", 1});
    tk.eval({"ttk::button", panel + ".replace", "-text", "更换当前二维码", "-command",
             ui::Obj::list({command, "replace"})});
    tk.eval({"pack", panel + ".replace", "-pady", 8});

    const std::string actions = window + ".actions";
    tk.eval({"ttk::frame", actions, "-padding", 12});
    tk.eval({"grid", actions, "-row", 2, "-column", 0, "-columnspan", 2, "-sticky", "ew"});
    // Packing order sets the places: "save" comes first on the right side and takes the edge,
    // "cancel" lands to its left.
    const struct {
      const char* key;
      const char* text;
      const char* what;
      const char* side;
    } buttons[] = {{"add", "新增二维码", "add", "left"},
                   {"delete", "删除当前", "delete", "left"},
                   {"save", "保存设置", "save", "right"},
                   {"cancel", "取消", "cancel", "right"}};
    for (const auto& b : buttons) {
      const std::string path = actions + "." + b.key;
      tk.eval({"ttk::button", path, "-text", b.text, "-command", ui::Obj::list({command, b.what})});
      tk.eval({"pack", path, "-side", b.side, "-padx", 4});
    }
  }

  // Nothing may read the name field after this, as `set` on an unset variable is a Tcl error.
  void gone() {
    photo.reset();
    tk.eval({"unset", "-nocomplain", name_var});
  }

  // When the grab fails, a <Map> binding takes it later. A toplevel's bindings also see its
  // children's events, hence the test of %W, and `catch` keeps a second failure from becoming a
  // background error.
  void grab() {
    try {
      tk.eval({"grab", "set", window});
    } catch (const ui::TclError&) {
      // Not viewable yet: take the grab once the window is mapped.
      tk.eval({"bind", window, "<Map>",
               ui::Obj::list({"if", ui::Obj::list({"%W", "eq", window}).str(),
                              ui::Obj::list({"catch", ui::Obj::list({"grab", "set", window})})})});
    }
  }
};

// The order matters: the namespace exists before the variable is set, the variable before the
// entry is tied to it, the window before Tk's dialogs are placed over it, and the widgets before
// refresh fills them.
SupportEditor::SupportEditor(ui::Tk& tk, SupportEditorHost& host, fs::path managed_root, Resolver asset_resolver,
                             ui::Dialogs* dialogs)
    : state_(std::make_shared<State>(
          State{.tk = tk, .host = host, .managed_root = std::move(managed_root), .resolver = std::move(asset_resolver)})) {
  State& s = *state_;
  s.items = support_items(host.catalog());
  s.name_var = tk.unique_name("support_editor_name");
  tk.eval({"namespace", "eval", "::kestrune", ""});
  tk.eval({"set", s.name_var, ""});
  s.build(state_);
  if (dialogs) {
    s.dialogs = dialogs;
  } else {
    s.own_dialogs = std::make_unique<ui::TkDialogs>(tk, s.window);
    s.dialogs = s.own_dialogs.get();
  }
  s.refresh(s.items.empty() ? std::nullopt : std::optional<size_t>(0));
  s.grab();
}

const std::string& SupportEditor::window() const { return state_->window; }
const std::string& SupportEditor::listbox() const { return state_->listbox; }
const std::string& SupportEditor::preview() const { return state_->preview; }
const std::string& SupportEditor::name_variable() const { return state_->name_var; }
// Refers to the working copy itself, so adding or removing entries can invalidate references into
// it.
const std::vector<ojson>& SupportEditor::items() const { return state_->items; }
std::optional<size_t> SupportEditor::index() const { return state_->index; }
void SupportEditor::select() { state_->select(); }
void SupportEditor::add() { state_->add(); }
void SupportEditor::replace() { state_->replace(); }
void SupportEditor::remove() { state_->remove(); }
void SupportEditor::save() { state_->save(); }
void SupportEditor::cancel() { state_->close(); }

}  // namespace kestrune::widgets
