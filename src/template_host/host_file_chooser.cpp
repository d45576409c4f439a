// The file chooser: GTK's dialog for image files or a folder; in the test
// variant, the choices the launch line scripted.
#include <string>
#include <vector>

#include "template_host/host.h"

namespace kestrune::template_host {

// Turns a purpose into the chosen paths, with an empty list for a cancelled dialog. The dialog
// runs a nested main loop until it is answered, so ticks and loopback requests are still handled
// while the caller waits. In the test variant no dialog opens: the purpose is the key of a
// scripted path or array of paths.
std::vector<fs::path> Host::choose(const std::string& purpose) {
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
  std::vector<fs::path> scripted;
  const std::string& key = purpose;
  if (test_.contains(key)) {
    const json& value = test_[key];
    if (value.is_string()) scripted.push_back(fs::u8path(value.get<std::string>()));
    for (const json& v : value.is_array() ? value : json::array()) scripted.push_back(fs::u8path(v.get<std::string>()));
  }
  return scripted;
#else
  const bool folder = purpose != "inputs", many = purpose == "inputs";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      folder ? "选择文件夹" : "选择图片", GTK_WINDOW(window_),
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "取消", GTK_RESPONSE_CANCEL,
      "选择", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), many);
  std::vector<fs::path> out;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) {
      // The path copies the name, so the string can be freed at once; the list's cells are freed
      // after the loop.
      out.emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  gtk_widget_destroy(dialog);
  return out;
#endif
}

}  // namespace kestrune::template_host
