// The template host "免费套图运行器". It reads one launch line on standard
// input, opens the template file in memory, prepares its page for this run and
// shows it in a WebKitGTK view whose window is reparented into the template
// page's frame (`parent_hwnd`). The page reaches the host through the host
// bridge (script message handlers with replies) and through a loopback HTTP
// server that answers only under this launch's random token. Reports go out
// as JSON lines on standard output, the latest one also into the status file.
// The host ends when the frame is destroyed or its parent process ends; the
// keeper that started it ends WebKit's processes with it.
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>

#include "mockup_core/runtime_page.h"
#include "platform/process_tree.h"
#include "template_host/host.h"

namespace kestrune::template_host {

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
json take_json(JSCValue* value) {
  if (!value) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  json out = json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  g_object_unref(value);
  return out;
}
int Host::run() {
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

void Host::emit(const json& event) {
  const std::string line = event.dump() + "\n";
  ssize_t ignored = ::write(1, line.data(), line.size());
  (void)ignored;
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
  std::ofstream(fs::u8path(request_.value("root", std::string("."))) / "host_events.jsonl", std::ios::app) << line;
#endif
}

void Host::report(const json& event) {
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

void Host::read_theme() {
  if (theme_file_.empty()) return;
  std::error_code ec;
  if (!fs::is_regular_file(theme_file_, ec)) return;
  std::string text = read_whole(theme_file_);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text == "light" || text == "dark") theme_ = text;
}

}  // namespace kestrune::template_host

namespace {

using kestrune::template_host::json;
namespace fs = std::filesystem;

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
  kestrune::template_host::Host host(std::move(request));
  return host.run();
}
