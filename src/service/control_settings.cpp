#include "service/control_settings.h"

#include <fstream>
#include <sstream>

#include "core/json_text.h"
#include "core/json_truth.h"
#include "core/text.h"
#include "platform/paths.h"

namespace kestrune::service {

ServerSettings read_server_settings(const std::filesystem::path& runtime_dir) {
  ServerSettings out;
  std::ifstream in(runtime_dir / "runtime_api_config.json", std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string body = ss.str();
  if (text::starts_with(body, "\xEF\xBB\xBF")) body = body.substr(3);
  auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return out;
  auto it = doc->find("server");
  if (it == doc->end() || !it->is_object()) return out;
  const ojson& server = *it;
  if (auto e = server.find("enabled"); e != server.end()) out.enabled = json_truthy(*e);
  if (auto b = server.find("base_url"); b != server.end() && b->is_string()) {
    std::string url = text::strip(b->get<std::string>());
    while (!url.empty() && url.back() == '/') url.pop_back();
    out.base_url = url;
  }
  return out;
}

bool server_enabled(const std::filesystem::path& runtime_dir) {
  auto s = read_server_settings(runtime_dir);
  return s.enabled && !s.base_url.empty();
}

bool server_enabled() { return server_enabled(platform::runtime_dir()); }

}  // namespace kestrune::service
