#include "core/settings_file.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/atomic_json.h"
#include "core/builtin_service.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/local_time.h"
#include "core/state_file_read.h"
#include "platform/platform_error.h"
#include "platform/seal.h"

namespace kestrune {

namespace {

constexpr const char* kKeysMember = "api_keys_by_provider";
constexpr const char* kImageKeyMember = "api_key";
constexpr const char* kTextToImageBlock = "text_to_image";
// Names of the key blocks inside the cache.
constexpr const char* kTopBlock = "top";
// Authenticated with the cache so that no other sealed blob can stand in for it.
constexpr const char* kCacheAssociated = "KestruneAI provider-key cache v1";
// The relay's key is the one the service issues: it lives in the key store
// only, and the window fills it in again before every run and save, so it is
// never cached, whoever writes the settings.
constexpr std::string_view kServiceIssuedProvider = BUILTIN_PROVIDER;

// The cache and the file are read, changed and written back as a whole; the UI
// thread and a batch worker may save at the same time.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// The object that holds a key block: the settings object itself or its
// "text_to_image" block; nullptr when that block is missing or not an object.
const ojson* block_holder(const ojson& settings, const std::string& block) {
  if (block == kTopBlock) return &settings;
  auto it = settings.find(kTextToImageBlock);
  return it != settings.end() && it->is_object() ? &*it : nullptr;
}
ojson* block_holder(ojson& settings, const std::string& block) {
  return const_cast<ojson*>(block_holder(std::as_const(settings), block));
}

const std::string kBlocks[] = {kTopBlock, kTextToImageBlock};

// Cached keys by block; empty when the cache is missing, damaged or foreign.
ojson read_key_cache() {
  ojson empty = ojson::object();
  auto sealed = read_file_bytes(provider_key_cache_file());
  if (!sealed) return empty;
  auto plain = platform::unseal(*sealed, kCacheAssociated);
  if (!plain) return empty;
  auto parsed = parse_json(*plain);
  if (!parsed || !parsed->is_object()) return empty;
  auto blocks = parsed->find("blocks");
  if (blocks == parsed->end() || !blocks->is_object()) return empty;
  return *blocks;
}

void write_key_cache(const ojson& blocks) {
  ojson doc = ojson::object();
  doc["version"] = 1;
  doc["blocks"] = blocks;
  std::string sealed;
  try {
    platform::ensure_private_dir(auth_appdata_dir());
    sealed = platform::seal(dumps(doc, compact_style()), kCacheAssociated);
  } catch (const platform::PlatformError& e) {
    ErrorOptions options;
    options.cause = std::current_exception();
    throw Error(fmt::format("无法保存服务商密钥：{}", e.what()), std::move(options));
  }
  atomic_write_bytes(provider_key_cache_file(), sealed);
}

// Cached keys replace clear-text keys of the same block and provider.
void put_back_cached_keys(ojson& settings, const ojson& cache) {
  for (const std::string& block : kBlocks) {
    auto cached = cache.find(block);
    if (cached == cache.end() || !cached->is_object() || cached->empty()) continue;
    ojson* holder = block_holder(settings, block);
    if (!holder) continue;
    ojson& keys = (*holder)[kKeysMember];
    if (!keys.is_object()) keys = ojson::object();
    for (auto it = cached->begin(); it != cached->end(); ++it)
      if (it.key() != kServiceIssuedProvider) keys[it.key()] = it.value();
  }
}

bool holds_clear_provider_keys(const ojson& settings) {
  for (const std::string& block : kBlocks) {
    const ojson* holder = block_holder(settings, block);
    if (!holder) continue;
    auto keys = holder->find(kKeysMember);
    if (keys != holder->end() && json_truthy(*keys)) return true;
  }
  return false;
}

// An existing file whose content would be lost by a replacement: unreadable, or
// holding text that is not a JSON object. A blank file holds nothing to keep.
bool holds_unparsable_content(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto text = read_file_bytes(path);
  if (!text) return true;
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return false;
  auto parsed = read_json_state_file(path);
  return !parsed || !parsed->is_object();
}

void save_unlocked(const ojson& data, const fs::path& dir) {
  if (!data.is_object()) throw Error("设置内容不是对象，无法保存设置文件。");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Error(fmt::format("无法保存设置：文件夹不存在：{}", dir.string()));

  // The keys go into the sealed cache first: when that fails, nothing is
  // written, and the keys are still in the clear file they came from.
  ojson cache = read_key_cache();
  bool cache_changed = false;
  for (const std::string& block : kBlocks) {
    const ojson* holder = block_holder(data, block);
    if (!holder) continue;
    auto keys = holder->find(kKeysMember);
    if (keys == holder->end() || !keys->is_object()) continue;
    ojson kept = ojson::object();
    for (auto it = keys->begin(); it != keys->end(); ++it)
      if (it.key() != kServiceIssuedProvider && it->is_string() && !it->get_ref<const std::string&>().empty())
        kept[it.key()] = *it;
    auto old = cache.find(block);
    if (old != cache.end() && *old == kept) continue;
    cache[block] = std::move(kept);
    cache_changed = true;
  }
  if (cache_changed) write_key_cache(cache);

  ojson out = data;
  out.erase(kImageKeyMember);
  for (const std::string& block : kBlocks)
    if (ojson* holder = block_holder(out, block)) holder->erase(kKeysMember);

  const fs::path path = settings_file(dir);
  if (holds_unparsable_content(path)) move_aside_bad_file(path);
  atomic_write_json(path, out, JsonFileForm::readable);
}

struct Cleared {
  ojson settings;
  bool rewritten = false;
};

Cleared clear_unlocked(const ojson& settings, const fs::path& dir) {
  Cleared result{settings};
  if (!settings.is_object()) return result;
  std::error_code ec;
  const fs::path marker = api_key_reset_marker();
  if (fs::exists(marker, ec)) return result;

  auto key = settings.find(kImageKeyMember);
  if (key != settings.end() && json_truthy(*key)) {
    result.settings[kImageKeyMember] = "";
    try {
      save_unlocked(result.settings, dir);
      result.rewritten = true;
    } catch (...) {
      // The object in memory is cleared anyway; the file is cleared next time.
    }
  }
  try {
    platform::ensure_private_dir(marker.parent_path());
    atomic_write_bytes(marker, format_local_now("%Y-%m-%d %H:%M:%S"));
  } catch (...) {
    // Without the marker the clearing simply runs again at the next load.
  }
  return result;
}

}  // namespace

fs::path runtime_app_dir() { return platform::runtime_dir(); }

fs::path settings_file(const fs::path& dir) { return dir / "settings.json"; }

fs::path auth_appdata_dir() { return platform::roaming_dir() / "Pelorin_Auth"; }

fs::path api_key_reset_marker() { return auth_appdata_dir() / "api_key_reset_done.flag"; }

fs::path provider_key_cache_file() { return auth_appdata_dir() / "provider_keys.sealed"; }

ojson load_settings(const fs::path& dir) {
  std::lock_guard lock(settings_mutex());
  const fs::path path = settings_file(dir);
  const ojson cache = read_key_cache();
  ojson result = ojson::object();
  bool migrate = false;

  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto parsed = read_json_state_file(path);
    if (parsed && parsed->is_object()) {
      migrate = holds_clear_provider_keys(*parsed);
      // Cached keys first, so that a rewrite during the clearing caches the
      // keys that win rather than the stale clear ones.
      put_back_cached_keys(*parsed, cache);
      try {
        Cleared cleared = clear_unlocked(*parsed, dir);
        result = std::move(cleared.settings);
        if (cleared.rewritten) migrate = false;
      } catch (...) {
        result = ojson::object();
        migrate = false;
      }
    }
  } else {
    try {
      clear_unlocked(ojson::object(), dir);
    } catch (...) {
    }
  }

  put_back_cached_keys(result, cache);
  if (migrate) {
    // Keys from an older file move into the sealed cache once; on failure the
    // file keeps them and the move is tried again at the next load.
    try {
      save_unlocked(result, dir);
    } catch (...) {
    }
  }
  return result;
}

void save_settings(const ojson& data, const fs::path& dir) {
  std::lock_guard lock(settings_mutex());
  save_unlocked(data, dir);
}

ojson clear_packaged_api_key_once(const ojson& settings, const fs::path& dir) {
  std::lock_guard lock(settings_mutex());
  return clear_unlocked(settings, dir).settings;
}

}  // namespace kestrune
