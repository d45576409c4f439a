/*
 * Turns a title request into a SHA-256 key and the key into the path of one small JSON file. The
 * same key then serves find, keep and drop, so nothing but the folder is shared between calls.
 * Since the path holds just part of the key, the file also stores the whole key, which find
 * compares before it returns a record.
 */
#include "titles/engine/title_keep.h"

#include <fmt/format.h>

#include <system_error>

#include "core/atomic_json.h"
#include "core/json_text.h"
#include "core/local_iso_time.h"
#include "core/settings_values.h"
#include "core/sha256_stream.h"
#include "core/state_file_read.h"
#include "platform/paths.h"
#include "titles/engine/title_run.h"

namespace kestrune::titles {

namespace {

constexpr std::size_t FILE_ID_DIGITS = 32;

std::string member_or_empty(const ojson& record, std::string_view key) {
  const ojson* value = settings_value(record, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

fs::path kept_titles_root() {
  const fs::path root = platform::roaming_dir() / "KestruneAI" / fs::u8path("已付费标题");
  platform::ensure_private_dir(root);
  return root;
}

std::string KeptTitles::request_key(const fs::path& photo, const TitleRunArguments& args) {
  // Order and number of these entries are part of the key: changing either orphans titles already
  // kept. As a JSON array, "ab","c" and "a","bc" hash differently. The folder is left out, so a
  // moved photo still matches.
  const ojson fields = ojson::array({"写标题", photo.filename().string(), file_sha256(photo), args.platform,
                                     args.instruction, args.language, args.product_name,
                                     member_or_empty(args.config, "provider"), member_or_empty(args.config, "model"),
                                     member_or_empty(args.config, "base_url")});
  Sha256Stream digest;
  digest.update(dumps(fields, compact_style()));
  return digest.hex_digest();
}

fs::path KeptTitles::file_of(const std::string& key) const {
  // The default root is created here and may throw; a given root is created in keep.
  return (root_ ? *root_ : kept_titles_root()) / (key.substr(0, FILE_ID_DIGITS) + ".json");
}

std::optional<ojson> KeptTitles::find(const std::string& key) const {
  std::optional<ojson> kept;
  try {
    kept = read_json_state_file(file_of(key));
  } catch (...) {
    // A folder that cannot be made holds nothing: the title is asked for.
    return std::nullopt;
  }
  if (!kept || !kept->is_object() || member_or_empty(*kept, "request") != key) return std::nullopt;
  const ojson* record = settings_value(*kept, "record");
  // A record without a non-empty string title counts as not kept.
  if (!record || !record->is_object() || member_or_empty(*record, "title").empty()) return std::nullopt;
  return *record;
}

void KeptTitles::keep(const std::string& key, const std::string& file_name, const ojson& record) const {
  if (root_) platform::ensure_private_dir(*root_);
  // find reads "request" and "record" by these names.
  atomic_write_json(file_of(key),
                    ojson{{"request", key}, {"photo", file_name}, {"kept_at", local_iso_now()}, {"record", record}},
                    JsonFileForm::readable);
}

void KeptTitles::drop(const std::string& key) const noexcept {
  try {
    // The error code silences remove, but file_of can still throw, and an exception leaving a
    // noexcept function ends the program.
    std::error_code ignored;
    fs::remove(file_of(key), ignored);
  } catch (...) {
    // A title that stays kept is only used again by the same request.
  }
}

std::string kept_titles_line(std::size_t kept) {
  return fmt::format(
      "已付费的 {} 条标题已保留在本机，不会丢失：释放空间或改正保存文件夹的权限后，用同样的图片再点“开始写标题”，"
      "会直接用保留的标题写入结果，不再请求模型，不会再次扣费。",
      kept);
}

}  // namespace kestrune::titles
