/*
 * Builds the effective runtime configuration out of layers and checks a configuration from the
 * service before it becomes one of them. Reading starts at active_runtime_config, which lays the
 * local file over the built-in record and then, if its version is high enough, the unsealed cache
 * over both. Storing is split in two: write_runtime_cache checks nothing itself, so a caller has
 * to run validate_runtime_config first. Validation ends at the first broken rule, because its
 * helpers report through invalid(), which throws. Nothing mutable is held in memory; the two
 * statics are constant.
 */
#include "service/runtime_config.h"

#include <fstream>
#include <sstream>

#include "core/atomic_json.h"
#include "core/builtin_hosts.h"
#include "core/image_routes.h"
#include "core/image_tables.h"
#include "core/json_truth.h"
#include "core/route_protocols.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "net/url.h"
#include "platform/paths.h"
#include "service/control_settings.h"
#include "service/sealing.h"

namespace kestrune::service {

namespace {

// ---- The built-in record ---------------------------------------------------

ojson build_default_runtime_config() {
  ojson config = ojson::object();
  config["version"] = 1;
  config["image"] = ojson{{"active_route", DEFAULT_ACTIVE_ROUTE},
                          {"routes", builtin_image_routes()},
                          {"failure_threshold", 10},
                          {"document", "六线路手动切换；已提交任务固定使用创建时的线路、KEY和轮询地址。"}};
  config["video"] = ojson{{"protocol", "existing_video_adapters"},
                          {"default_url", KEIK_VIDEO_DEFAULT_URL},
                          {"default_model", "seedance-2.0-fast"},
                          {"document", "视频生成沿用客户端内置的视频适配器，这里只下发默认地址和默认模型。"}};
  return config;
}

// ---- Validation ------------------------------------------------------------

[[noreturn]] void invalid(const std::string& message) { throw InvalidRuntimeConfig(message); }

// Static so that object_member can hand out a reference that outlives the call, just as it does
// for a member found inside the record.
const ojson& empty_object() {
  static const ojson empty = ojson::object();
  return empty;
}

// A member that counts as an empty object when it is empty-like; any other
// value that is no object fails with `message`.
const ojson& object_member(const ojson& record, const char* key, const std::string& message) {
  const ojson* v = settings_value(record, key);
  if (!v || !json_truthy(*v)) return empty_object();
  if (!v->is_object()) invalid(message);
  return *v;
}

// An absent member reads as "", so the callers' https and not-empty tests reject a missing member
// without a test of their own.
std::string text_member(const ojson& record, const char* key) {
  const ojson* v = settings_value(record, key);
  return v ? json_text_form(*v) : std::string();
}

bool is_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string head = url.substr(0, 8);
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return head == "https://";
}

// A route's or a level override's `protocol` must name a record of the
// protocol table.
const RouteProtocol* known_protocol(const ojson& record) {
  const ojson* p = settings_value(record, "protocol");
  if (!p || !p->is_string()) return nullptr;
  return find_route_protocol(p->get_ref<const std::string&>());
}

bool is_level(const std::string& key) {
  for (auto level : IMAGE_SIZE_LEVELS)
    if (key == level) return true;
  return false;
}

// Runs on plain routes and on the merged entries of working_route_table alike, so `k` may read
// "route/family" in the messages.
void validate_route(const std::string& k, const ojson& r) {
  const std::string route = "线路 " + k + " 的";
  // A route that is no object gets a null protocol here and fails with the protocol message,
  // before its members are read.
  const RouteProtocol* protocol = r.is_object() ? known_protocol(r) : nullptr;
  if (!protocol) invalid(route + "协议无效。");
  for (const char* u : {"edit_url", "generation_url"})
    if (!is_https(text_member(r, u))) invalid(route + u + "必须使用HTTPS。");

  const std::string models_message = route + "1K/2K/4K模型映射必须完整。";
  // A missing `models` becomes the empty object, whose first level then reads as "" and fails with
  // the same message as an incomplete one.
  const ojson& models = object_member(r, "models", models_message);
  for (auto level : IMAGE_SIZE_LEVELS)
    if (text::strip(text_member(models, std::string(level).c_str())).empty()) invalid(models_message);

  const std::string overrides_message = route + "分辨率覆盖配置无效。";
  const ojson& overrides = object_member(r, "level_overrides", overrides_message);
  // Overrides are optional, but each one given must be complete: its protocol, both addresses and
  // model are read from the override alone and never filled in from the route.
  for (const auto& [level, o] : overrides.items()) {
    if (!is_level(level) || !o.is_object()) invalid(overrides_message);
    if (!known_protocol(o)) invalid(route + level + "覆盖协议无效。");
    for (const char* u : {"edit_url", "generation_url"})
      if (!is_https(text_member(o, u))) invalid(route + level + "覆盖" + u + "必须使用HTTPS。");
    if (text::strip(text_member(o, "model")).empty()) invalid(route + level + "覆盖模型不能为空。");
  }

  // Only a route whose own protocol is tiered needs `tiers`; on other routes the member is not
  // looked at.
  if (protocol->tiered) {
    const std::string tiers_message = "苍原动态线路的web/2k/4k档位必须填写完整。";
    const ojson& tiers = object_member(r, "tiers", tiers_message);
    for (auto level : IMAGE_SIZE_LEVELS)
      if (text::strip(text_member(tiers, std::string(level).c_str())).empty()) invalid(tiers_message);
  }
}

// Every route, then every family of a route as its own entry: the route's
// members with the family's laid over them, without families and without the
// route's level overrides.
ojson working_route_table(const ojson& routes) {
  // The loop walks `routes` while new entries go into this copy, so adding them cannot disturb the
  // iteration.
  ojson working = routes;
  for (const auto& [key, route] : routes.items()) {
    // Skipped here without an error; the entry stays in the copy, and validate_route rejects it.
    if (!route.is_object()) continue;
    const ojson& families = object_member(route, "families", "线路 " + key + " 的模型系列配置无效。");
    for (const auto& [family, entry_value] : families.items()) {
      const std::string name = key + "/" + family;
      // An empty-like family entry is allowed and yields the route unchanged apart from the two
      // members reset below.
      ojson entry = json_truthy(entry_value) ? entry_value : ojson::object();
      if (!entry.is_object()) invalid("线路 " + name + " 的模型系列配置无效。");
      ojson record = route;
      // The overlay is one level deep, unlike merge_runtime_config: a family that gives `models`
      // with only "2K" replaces the route's whole map and then fails the three-level check.
      for (const auto& [member, value] : entry.items()) record[member] = value;
      record["families"] = ojson::object();
      // Looked up in `entry`, not in `record`, since `record` still carries the overrides copied
      // from the route.
      const ojson* own = settings_value(entry, "level_overrides");
      record["level_overrides"] = own && json_truthy(*own) ? *own : ojson::object();
      working[name] = std::move(record);
    }
  }
  return working;
}

// ---- Files -----------------------------------------------------------------

std::optional<std::string> read_bytes(const fs::path& path) {
  // Binary mode matters because the content is sealed: a newline translation would change the
  // bytes and they would no longer open.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return ss.str();
}

}  // namespace

// The first call builds the record; initialisation of a local static is thread-safe, so concurrent
// first callers share one record.
const ojson& DEFAULT_RUNTIME_CONFIG() {
  // Never destroyed: background requests may still read it while the process ends.
  static const ojson& config = *new ojson(build_default_runtime_config());
  return config;
}

void validate_runtime_config(const ojson& value) {
  if (!value.is_object()) invalid("运行配置必须是JSON对象。");

  long long version = 0;
  try {
    // Any failure to read the version is turned into InvalidRuntimeConfig, so callers see a single
    // error type for a refused version.
    version = runtime_version(value);
  } catch (const Error&) {
    invalid("运行配置版本必须是整数。");
  }
  // An absent version reads as 0 and is refused here.
  if (version < 1) invalid("运行配置版本必须大于0。");

  const ojson& image = object_member(value, "image", "图片线路配置必须是JSON对象。");
  const ojson* routes = settings_value(image, "routes");
  // The name is stripped before the lookup, so " a " selects the key "a". The lookup uses the
  // plain routes, before family entries are added.
  const std::string active = text::strip(text_member(image, "active_route"));
  if (!routes || !routes->is_object() || routes->empty() || !routes->contains(active))
    invalid("图片线路或当前启用线路无效。");

  const ojson working = working_route_table(*routes);
  for (const auto& [key, route] : working.items()) validate_route(key, route);

  // The video relay receives the video key: its published address is held to
  // the same rule as the image endpoints.
  const ojson& video = object_member(value, "video", "视频配置必须是JSON对象。");
  // Both addresses are optional: an absent or empty-like one passes, and only a given value has to
  // be https.
  for (const char* u : {"default_url", "base_url"}) {
    const ojson* url = settings_value(video, u);
    if (url && json_truthy(*url) && !is_https(json_text_form(*url))) invalid(std::string("视频线路的") + u + "必须使用HTTPS。");
  }

  // The outside services' addresses receive keys too (the image host's in a
  // form field, where no header rule guards it).
  const ojson& endpoints = object_member(value, "endpoints", "外部服务地址配置必须是JSON对象。");
  for (const char* u : {"video_url", "yman_video_url", "chat_url", "image_host_url"}) {
    const ojson* url = settings_value(endpoints, u);
    if (!url || !json_truthy(*url)) continue;
    // The type is tested first because get_ref on a value that is no string would throw a
    // different exception instead of the rule's message.
    if (!url->is_string() || !net::is_secure_or_loopback_url(text::strip(url->get_ref<const std::string&>())))
      invalid(std::string("外部服务地址") + u + "必须使用HTTPS或本机回环地址。");
  }
}

// Works on a copy of `base` and recurses only where both sides hold an object. Laying
// {"a":{"y":3}} over {"a":{"x":1,"y":2}} gives {"a":{"x":1,"y":3}}.
ojson merge_runtime_config(const ojson& base, const ojson& override_layer) {
  ojson result = base.is_object() ? base : ojson::object();
  // An empty override changes nothing, so {} at any depth cannot clear a record of the base.
  if (!override_layer.is_object() || override_layer.empty()) return result;
  for (const auto& [key, value] : override_layer.items()) {
    auto it = result.find(key);
    if (value.is_object() && it != result.end() && it->is_object()) {
      *it = merge_runtime_config(*it, value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

long long runtime_version(const ojson& config) {
  const ojson* v = settings_value(config, "version");
  if (!v) return 0;
  try {
    return json_count(*v, 0, "version");
  } catch (const Error&) {
    throw Error("运行配置版本不是整数：" + json_text_form(*v), {.kinds = kinds_of(Kind::wrong_type)});
  }
}

fs::path runtime_cache_path() {
  const fs::path dir = platform::local_dir() / "KestruneAI" / fs::u8path("运行配置");
  platform::ensure_private_dir(dir);
  return dir / RUNTIME_CACHE_FILE;
}

// Every failure, including one while creating the folder, ends as {}. That reads as version 0, so
// a damaged cache simply leaves the local layers in force.
ojson read_runtime_cache() {
  try {
    auto sealed = read_bytes(runtime_cache_path());
    if (!sealed) return ojson::object();
    return parse_json_object(dpapi_unprotect(*sealed));
  } catch (...) {
    return ojson::object();
  }
}

// Serialising and sealing finish before the atomic write begins, so a failure in either never
// touches the existing file.
void write_runtime_cache(const ojson& remote) {
  atomic_write_bytes(runtime_cache_path(), dpapi_protect(dumps(remote, compact_style(false))));
}

ojson bundled_runtime_config(const fs::path& root) {
  return merge_runtime_config(DEFAULT_RUNTIME_CONFIG(), runtime_config(root));
}
ojson bundled_runtime_config() { return bundled_runtime_config(runtime_root()); }

ojson active_runtime_config(const fs::path& root) {
  ojson local = bundled_runtime_config(root);
  // Read outside the try block on purpose: an unreadable version in the local layers must reach
  // the caller, while one in the cache only discards the cache.
  const long long local_version = runtime_version(local);
  const ojson cache = read_runtime_cache();
  long long cache_version = 0;
  try {
    cache_version = runtime_version(cache);
  } catch (const Error&) {
    // The refresh seals only validated records; a cache whose version cannot
    // be read was not written by it.
    return local;
  }
  // On equal versions the cache wins. With local version 3, a cache of version 3 or 4 is laid over
  // it and one of version 2 is ignored, so a newer local file outranks an older cache.
  if (cache_version >= local_version) return merge_runtime_config(local, cache);
  return local;
}
ojson active_runtime_config() { return active_runtime_config(runtime_root()); }

}  // namespace kestrune::service
