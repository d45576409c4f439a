#pragma once
// The template host, shared by the sources of its parts: the host
// itself and its reports, the window and its embedding, the loopback
// server, the bridge and the file chooser.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mockup_core/host_session.h"
#include "mockup_core/runtime_assets.h"

namespace kestrune::template_host {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kestrune::mockups;

inline constexpr const char* HANDLER = "kestrune";

std::string base64(std::string_view bytes);
std::string read_whole(const fs::path& file);
std::string random_token();
bool is_image_name(const fs::path& file);
std::string mime_of(const fs::path& file);
// A script value as JSON (null for none); releases the value.
json take_json(JSCValue* value);

class Host {
 public:
  explicit Host(json request) : request_(std::move(request)) {}

  int run();

 private:
  // ---- reports ----
  // One event line on standard output; the test variant keeps a copy in the
  // root folder, where a test that launches through the page can read it.
  void emit(const json& event);
  void report(const json& event);
  void read_theme();

  // ---- loopback server ----
  void start_server();
  static void reply(SoupServerMessage* msg, guint status, const std::string& type, std::string body);
  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
  void serve(SoupServerMessage* msg, std::string_view path);
  SaveOutcome save(const std::string& relative, std::string_view bytes);

  // The page's answer to a save: as it always was, with the name the result
  // got when it was saved.
  static json answer(const SaveOutcome& outcome);

  // ---- the view ----
  void build_view();
  std::string bridge_script() const;
  void embed();

  // Keeps the view the size of the frame; a frame that is gone ends the host.
  void follow_parent();
  static gboolean on_tick(gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  void maybe_ready();

  // No window manager focuses an embedded child: a click takes the focus.
  static gboolean on_press(GtkWidget*, GdkEvent*, gpointer self);

  // Only the page's own addresses load; nothing opens a new window.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  static void on_crash(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  // ---- the bridge ----
  static gboolean on_bridge_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer self);
  json dispatch(const std::string& method, const json& args);
  json pick_inputs(bool folder);

  // The user's choice of files or of one folder; empty when cancelled.
  // `purpose`: "inputs" (image files), "folder" (a folder of images) or
  // "output" (the output folder).
  std::vector<fs::path> choose(const std::string& purpose);

#ifdef KESTRUNE_TEMPLATE_HOST_TEST
  // Probe scripts of the launch line, evaluated once the page is ready; each
  // answer that changed goes out as a "probe" line.
  void probe();
  static void on_action(GObject* object, GAsyncResult* result, gpointer self);
  static void on_probe(GObject* object, GAsyncResult* result, gpointer self);
  json test_ = json::object();
  std::map<std::string, int> failures_;
  std::map<size_t, json> probe_answers_;
  size_t probe_index_ = 0, action_index_ = 0;
  bool probing_ = false;
#endif

  json request_;
  fs::path status_file_, theme_file_;
  std::string theme_;
  std::string token_, origin_, base_;
  std::string page_;
  RuntimeAssets assets_;
  SaveConfinement saves_;
  std::map<std::string, fs::path> inputs_;
  size_t input_serial_ = 0;
  SoupServer* server_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  unsigned long parent_ = 0;
  int width_ = 0, height_ = 0;
  bool page_ready_ = false, mapped_ = false, ready_sent_ = false;
};

}  // namespace kestrune::template_host
