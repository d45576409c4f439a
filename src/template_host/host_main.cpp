// The template host "免费套图运行器". It reads one launch line on standard
// input, opens the template file in memory, prepares its page for this run and
// shows it in a WebKitGTK view whose window is reparented into the template
// page's frame (`parent_hwnd`). The page reaches the host through the host
// bridge (script message handlers with replies) and through a loopback HTTP
// server that answers only under this launch's random token. Reports go out
// as JSON lines on standard output, the latest one also into the status file.
// The host ends when the frame is destroyed or its parent process ends; the
// keeper that started it ends WebKit's processes with it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/base64_decode.h"
#include "mockup_core/host_bridge.h"
#include "mockup_core/host_session.h"
#include "mockup_core/runtime_assets.h"
#include "mockup_core/runtime_page.h"
#include "platform/process_tree.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kestrune::mockups;

namespace {

constexpr const char* HANDLER = "kestrune";

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("随机数不可用");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool is_image_name(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::set<std::string> images = {".png", ".jpg", ".jpeg", ".webp", ".bmp", ".gif"};
  return images.count(ext) > 0;
}

std::string mime_of(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  return "application/octet-stream";
}

// A script value as JSON (null for none); releases the value.
json take_json(JSCValue* value) {
  if (!value) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  json out = json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  g_object_unref(value);
  return out;
}

class Host {
 public:
  explicit Host(json request) : request_(std::move(request)) {}

  int run() {
    status_file_ = fs::u8path(request_.value("status_file", std::string()));
    theme_file_ = fs::u8path(request_.value("theme_file", std::string()));
    theme_ = request_.value("theme", std::string("dark"));
    read_theme();
    const long parent_pid = request_.value("parent_pid", 0L);
    if (parent_pid > 0) kestrune::platform::watch_parent(parent_pid);
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
    if (request_["item"].is_object() && request_["item"].contains("host_test")) test_ = request_["item"]["host_test"];
#endif
    std::string page;
    try {
      page = open_template_page(fs::u8path(request_.value("package", std::string())));
      token_ = random_token();
      start_server();
      // Absolute addresses: the page's worker runs from a blob: address, against
      // which a bare path does not resolve.
      auto prepared = prepare_runtime_assets(page, base_ + "/assets");
      assets_ = std::move(prepared.second);
      page_ = runtime_html(prepared.first, theme_);
    } catch (const std::exception& e) {
      report({{"stage", "error"}, {"message", std::string("模板无法打开：") + e.what()}});
      return 2;
    }
    report({{"stage", "loading"}, {"message", "正在加载模板，请稍候……"}});
    build_view();
    g_timeout_add(100, &Host::on_tick, this);
    gtk_main();
    return 0;
  }

 private:
  // ---- reports ----
  // One event line on standard output; the test variant keeps a copy in the
  // root folder, where a test that launches through the page can read it.
  void emit(const json& event) {
    const std::string line = event.dump() + "\n";
    ssize_t ignored = ::write(1, line.data(), line.size());
    (void)ignored;
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
    std::ofstream(fs::u8path(request_.value("root", std::string("."))) / "host_events.jsonl", std::ios::app) << line;
#endif
  }

  void report(const json& event) {
    emit(event);
    if (status_file_.empty()) return;
    const fs::path temporary = status_file_temporary(status_file_);
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << event.dump();
    }
    std::error_code ec;
    fs::rename(temporary, status_file_, ec);
  }

  void read_theme() {
    if (theme_file_.empty()) return;
    std::error_code ec;
    if (!fs::is_regular_file(theme_file_, ec)) return;
    std::string text = read_whole(theme_file_);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text == "light" || text == "dark") theme_ = text;
  }

  // ---- loopback server ----
  void start_server() {
    server_ = soup_server_new("server-header", "", nullptr);
    soup_server_add_handler(server_, nullptr, &Host::on_request, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      std::string message = error ? error->message : "";
      if (error) g_error_free(error);
      throw std::runtime_error("本地服务无法启动 " + message);
    }
    GSList* uris = soup_server_get_uris(server_);
    const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    base_ = origin_ + "/" + token_;
  }

  static void reply(SoupServerMessage* msg, guint status, const std::string& type, std::string body) {
    soup_server_message_set_status(msg, status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
  }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
    static_cast<Host*>(self)->serve(msg, path ? path : "");
  }

  void serve(SoupServerMessage* msg, std::string_view path) {
    const std::string prefix = "/" + token_ + "/";
    const std::string method = soup_server_message_get_method(msg);
    if (path.substr(0, prefix.size()) != prefix) return reply(msg, 404, "text/plain", "");
    const std::string_view rest = path.substr(prefix.size());
    if (method == "GET" && rest == "page") return reply(msg, 200, "text/html; charset=utf-8", page_);
    if (method == "GET" && rest.substr(0, 7) == "assets/") {
      const auto it = assets_.find(path);
      if (it == assets_.end()) return reply(msg, 404, "text/plain", "");
      return reply(msg, 200, rest.substr(0, 14) == "assets/backgro" ? "image/png" : "application/octet-stream",
                   it->second);
    }
    if (method == "GET" && rest.substr(0, 6) == "input/") {
      const std::string id(rest.substr(6));
      const auto it = inputs_.find(id);
      if (it == inputs_.end()) return reply(msg, 404, "text/plain", "");
      std::error_code ec;
      if (!fs::is_regular_file(it->second, ec)) return reply(msg, 404, "text/plain", "");
      return reply(msg, 200, mime_of(it->second), read_whole(it->second));
    }
    if (method == "POST" && rest == "save") {
      GUri* uri = soup_server_message_get_uri(msg);
      const char* query = g_uri_get_query(uri);
      std::string relative;
      if (query) {
        GHashTable* form = soup_form_decode(query);
        if (const char* value = static_cast<const char*>(g_hash_table_lookup(form, "path"))) relative = value;
        g_hash_table_unref(form);
      }
      SoupMessageBody* body = soup_server_message_get_request_body(msg);
      GBytes* bytes = soup_message_body_flatten(body);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      const SaveOutcome outcome = save(relative, std::string_view(data ? data : "", size));
      g_bytes_unref(bytes);
      return reply(msg, 200, "application/json", answer(outcome).dump());
    }
    reply(msg, 404, "text/plain", "");
  }

  SaveOutcome save(const std::string& relative, std::string_view bytes) {
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
    // A save target that fails a set number of times, for the retry tests.
    if (test_.contains("fail_saves") && test_["fail_saves"].contains(relative)) {
      int& left = failures_[relative];
      if (left == 0) left = test_["fail_saves"][relative].get<int>() + 1;
      if (--left > 0) return {"E-TEST 保存失败", ""};
    }
#endif
    const SaveOutcome outcome = saves_.save(relative, bytes);
    json event = {{"stage", "saved"}, {"path", relative}, {"ok", outcome.message.empty()}};
    if (outcome.message.empty()) event["saved_as"] = outcome.saved_as;
    report(event);
    return outcome;
  }

  // The page's answer to a save: as it always was, with the name the result
  // got when it was saved.
  static json answer(const SaveOutcome& outcome) {
    json out = {{"ok", outcome.message.empty()}, {"message", outcome.message}};
    if (outcome.message.empty()) out["saved_as"] = outcome.saved_as;
    return out;
  }

  // ---- the view ----
  void build_view() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "免费套图运行器");
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kestrune", G_CALLBACK(&Host::on_bridge_call), this);
    const std::string script = bridge_script();
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    // Nothing a page stores reaches the disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    g_signal_connect(context, "download-started", G_CALLBACK(&Host::on_download), this);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         nullptr));
    g_object_unref(context);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Host::on_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Host::on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Host::on_crash), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&Host::on_press), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&Host::on_map), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    gtk_widget_realize(window_);
    embed();
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, (base_ + "/page").c_str());
  }

  std::string bridge_script() const {
    std::string methods;
    for (std::string_view name : {host_bridge::PICK_INPUTS, host_bridge::READ_INPUT, host_bridge::SAVE_RESULT,
                                  host_bridge::PICK_OUTPUT, host_bridge::THEME, host_bridge::BEGIN_BATCH})
      methods += std::string(name) + ":(...args)=>call('" + std::string(name) + "',args),";
    return "(()=>{const call=(method,args)=>window.webkit.messageHandlers." + std::string(HANDLER) +
           ".postMessage({method:method,args:args});"
           "Object.defineProperty(window,'" + std::string(host_bridge::OBJECT) + "',{value:Object.freeze({api:Object.freeze({" +
           methods + "})})});window.XW_NATIVE_BASE=" + json(base_).dump() +
           ";const ready=()=>{window.dispatchEvent(new Event('" + std::string(host_bridge::READY_EVENT) +
           "'));call('page_ready',[]);};"
           "if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',ready);else ready();})();";
  }

  void embed() {
    const json& hwnd = request_["parent_hwnd"];
    if (!hwnd.is_number_unsigned() && !hwnd.is_number_integer()) return;
    parent_ = hwnd.get<unsigned long>();
    GdkWindow* own = gtk_widget_get_window(window_);
    if (!GDK_IS_X11_WINDOW(own) || parent_ == 0) return;
    Display* display = GDK_WINDOW_XDISPLAY(own);
    gdk_x11_display_error_trap_push(gdk_window_get_display(own));
    XReparentWindow(display, GDK_WINDOW_XID(own), parent_, 0, 0);
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk_window_get_display(own)) != 0) {
      report({{"stage", "error"}, {"message", "模板显示区域已关闭"}});
      gtk_main_quit();
      return;
    }
    follow_parent();
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
    std::ofstream(fs::u8path(request_.value("root", std::string("."))) / "host_window.txt")
        << GDK_WINDOW_XID(own) << " " << ::getpid() << "\n";
#endif
  }

  // Keeps the view the size of the frame; a frame that is gone ends the host.
  void follow_parent() {
    if (parent_ == 0 || !window_) return;
    GdkWindow* own = gtk_widget_get_window(window_);
    if (!own) return;
    Display* display = GDK_WINDOW_XDISPLAY(own);
    GdkDisplay* gdk_display = gdk_window_get_display(own);
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    gdk_x11_display_error_trap_push(gdk_display);
    const Status ok = XGetGeometry(display, parent_, &root, &x, &y, &width, &height, &border, &depth);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0 || !ok) {
      gtk_main_quit();
      return;
    }
    if (static_cast<int>(width) != width_ || static_cast<int>(height) != height_) {
      width_ = static_cast<int>(width);
      height_ = static_cast<int>(height);
      gtk_window_resize(GTK_WINDOW(window_), std::max(1, width_), std::max(1, height_));
      XMoveResizeWindow(display, GDK_WINDOW_XID(own), 0, 0, std::max(1u, width), std::max(1u, height));
    }
  }

  static gboolean on_tick(gpointer self) {
    auto* host = static_cast<Host*>(self);
    host->follow_parent();
    host->read_theme();
    host->maybe_ready();
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
    host->probe();
#endif
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Host*>(self)->mapped_ = true;
    static_cast<Host*>(self)->maybe_ready();
    return FALSE;
  }

  void maybe_ready() {
    if (ready_sent_ || !page_ready_ || !mapped_) return;
    GtkAllocation size{};
    gtk_widget_get_allocation(GTK_WIDGET(view_), &size);
    if (size.width <= 20 || size.height <= 20) return;
    ready_sent_ = true;
    report({{"stage", "ready"},
            {"visible", gtk_widget_get_mapped(GTK_WIDGET(view_)) == TRUE},
            {"ui_ready", true},
            {"width", size.width},
            {"height", size.height},
            {"message", "模板已加载"}});
  }

  // No window manager focuses an embedded child: a click takes the focus.
  static gboolean on_press(GtkWidget*, GdkEvent*, gpointer self) {
    auto* host = static_cast<Host*>(self);
    GdkWindow* own = gtk_widget_get_window(host->window_);
    if (own && host->parent_) {
      gdk_x11_display_error_trap_push(gdk_window_get_display(own));
      XSetInputFocus(GDK_WINDOW_XDISPLAY(own), GDK_WINDOW_XID(own), RevertToParent, CurrentTime);
      gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(own));
    }
    return FALSE;
  }

  // Only the page's own addresses load; nothing opens a new window.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
    auto* host = static_cast<Host*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const std::string uri = webkit_uri_request_get_uri(request);
      const std::string own = host->base_ + "/";
      if (uri.rfind(own, 0) != 0 && uri.rfind("about:", 0) != 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  static void on_crash(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    static_cast<Host*>(self)->report({{"stage", "error"}, {"message", "模板页面已意外结束，请重新打开模板"}});
  }

  // ---- the bridge ----
  static gboolean on_bridge_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer self) {
    auto* host = static_cast<Host*>(self);
    JSCContext* context = jsc_value_get_context(message);
    const json call = take_json(JSC_VALUE(g_object_ref(message)));
    try {
      if (!call.is_object() || !call.contains("method") || !call["method"].is_string())
        throw std::runtime_error("无效的调用");
      const json args = call.value("args", json::array());
      const json answer = host->dispatch(call["method"].get<std::string>(), args.is_array() ? args : json::array());
      const std::string body = answer.dump();
      JSCValue* value = jsc_value_new_from_json(context, body.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } catch (const std::exception& e) {
      webkit_script_message_reply_return_error_message(reply, e.what());
    }
    return TRUE;
  }

  json dispatch(const std::string& method, const json& args) {
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : json(); };
    if (method == "page_ready") {
      page_ready_ = true;
      maybe_ready();
      return nullptr;
    }
    if (method == host_bridge::THEME) return theme_;
    if (method == host_bridge::PICK_INPUTS) return pick_inputs(arg(0).is_boolean() && arg(0).get<bool>());
    if (method == host_bridge::READ_INPUT) {
      const std::string id = arg(0).is_string() ? arg(0).get<std::string>() : arg(0).dump();
      const auto it = inputs_.find(id);
      if (it == inputs_.end()) throw std::runtime_error("图片不存在");
      return base64(read_whole(it->second));
    }
    if (method == host_bridge::SAVE_RESULT) {
      if (!arg(0).is_string() || !arg(1).is_string()) throw std::runtime_error("保存参数无效");
      auto bytes = kestrune::base64_decode_strict(arg(1).get<std::string>());
      if (!bytes) return json{{"ok", false}, {"message", "保存内容无效"}};
      return answer(save(arg(0).get<std::string>(), *bytes));
    }
    if (method == host_bridge::PICK_OUTPUT) {
      const auto folder = choose("output");
      if (folder.empty()) return "";
      saves_.set_output(folder.front());
      return folder.front().string();
    }
    if (method == host_bridge::BEGIN_BATCH) {
      std::map<std::string, fs::path, std::less<>> folders;
      for (const json& plan : arg(0).is_array() ? arg(0) : json::array()) {
        if (!plan.is_object() || !plan.contains("folder") || !plan["folder"].is_string()) continue;
        const std::string id = plan.contains("id") && plan["id"].is_string() ? plan["id"].get<std::string>() : "";
        const auto input = inputs_.find(id);
        folders[plan["folder"].get<std::string>()] = input == inputs_.end() ? fs::path() : input->second.parent_path();
      }
      saves_.announce(std::move(folders));
      return true;
    }
    throw std::runtime_error("未知的调用");
  }

  json pick_inputs(bool folder) {
    std::vector<fs::path> files;
    const auto chosen = choose(folder ? "folder" : "inputs");
    if (folder && !chosen.empty()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(chosen.front(), ec))
        if (entry.is_regular_file() && is_image_name(entry.path())) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    } else {
      for (const fs::path& file : chosen)
        if (is_image_name(file)) files.push_back(file);
    }
    inputs_.clear();
    json list = json::array();
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string id = std::to_string(++input_serial_);
      inputs_[id] = files[i];
      std::error_code ec;
      const auto size = fs::file_size(files[i], ec);
      list.push_back({{"id", id},
                      {"name", files[i].filename().string()},
                      {"url", base_ + "/input/" + id},
                      {"type", mime_of(files[i])},
                      {"size", ec ? 0 : size}});
    }
    saves_.set_inputs(files);
    return list;
  }

  // The user's choice of files or of one folder; empty when cancelled.
  // `purpose`: "inputs" (image files), "folder" (a folder of images) or
  // "output" (the output folder).
  std::vector<fs::path> choose(const std::string& purpose) {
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
        out.emplace_back(static_cast<char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
    }
    gtk_widget_destroy(dialog);
    return out;
#endif
  }

#ifdef KESTRUNE_TEMPLATE_HOST_TEST
  // Probe scripts of the launch line, evaluated once the page is ready; each
  // answer that changed goes out as a "probe" line.
  void probe() {
    if (!ready_sent_ || probing_) return;
    // Actions first, one after another, each awaited; then the probes.
    if (test_.contains("actions") && test_["actions"].is_array() && action_index_ < test_["actions"].size()) {
      probing_ = true;
      const std::string body = test_["actions"][action_index_++].get<std::string>();
      webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     &Host::on_action, this);
      return;
    }
    if (!test_.contains("probe")) return;
    const json& probes = test_["probe"];
    if (!probes.is_array() || probes.empty()) return;
    probing_ = true;
    probe_index_ = (probe_index_ + 1) % probes.size();
    const std::string body = probes[probe_index_].get<std::string>();
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &Host::on_probe, this);
  }

  static void on_action(GObject* object, GAsyncResult* result, gpointer self) {
    auto* host = static_cast<Host*>(self);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    const json answer = take_json(value);
    const json line = {{"stage", "action"},
                       {"action", host->action_index_ - 1},
                       {"value", answer},
                       {"error", error ? error->message : ""}};
    if (error) g_error_free(error);
    host->emit(line);
    host->probing_ = false;
  }

  static void on_probe(GObject* object, GAsyncResult* result, gpointer self) {
    auto* host = static_cast<Host*>(self);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    json answer = take_json(value);
    if (!value) {
      answer = {{"error", error ? error->message : ""}};
      if (error) g_error_free(error);
    }
    host->probing_ = false;
    const size_t index = host->probe_index_;
    if (host->probe_answers_[index] != answer) {
      host->probe_answers_[index] = answer;
      host->emit({{"stage", "probe"}, {"probe", index}, {"value", answer}});
    }
  }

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

// GTK's own words (the file chooser's places, columns and buttons) in
// Chinese, as the host's are, whatever the desktop's language: GTK's
// catalogue is chosen through LANGUAGE, which gettext ignores while messages
// are in the plain C locale, so those then take C.UTF-8, which every glibc
// has. Set before gtk_init, which reads the locale from the environment.
void use_chinese_translations() {
  g_setenv("LANGUAGE", "zh_CN:zh", TRUE);
  const auto is_plain = [](const char* name) {
    return !name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
  };
  // NULL when the environment names a locale this system lacks: then all of
  // it falls back to C, and only a whole C.UTF-8 makes it good.
  const bool named_exists = std::setlocale(LC_ALL, "") != nullptr;
  const char* all = std::getenv("LC_ALL");
  if (!named_exists || (all && *all && is_plain(std::setlocale(LC_MESSAGES, nullptr))))
    g_setenv("LC_ALL", "C.UTF-8", TRUE);
  else if (is_plain(std::setlocale(LC_MESSAGES, nullptr)))
    g_setenv("LC_MESSAGES", "C.UTF-8", TRUE);
}

#ifdef KESTRUNE_TEMPLATE_HOST_TEST
// The words GTK's file chooser shows, as this process translates them, for
// the tests to read in the root folder.
void write_chooser_words(const json& request) {
  json words = json::object();
  for (const char* text : {"Other Locations", "Recent", "Name", "Size", "_Cancel"})
    words[text] = g_dgettext("gtk30", text);
  std::ofstream(fs::u8path(request.value("root", std::string("."))) / "host_chooser_words.json") << words.dump();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::cerr << "免费套图运行器：没有启动参数\n";
    return 3;
  }
  json request = json::parse(line, nullptr, false);
  if (!request.is_object()) {
    std::cerr << "免费套图运行器：启动参数无效\n";
    return 3;
  }
  // The host draws through X11: reparenting needs an X window.
  g_setenv("GDK_BACKEND", "x11", TRUE);
  use_chinese_translations();
  gtk_init(&argc, &argv);
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
  write_chooser_words(request);
#endif
  Host host(std::move(request));
  return host.run();
}
