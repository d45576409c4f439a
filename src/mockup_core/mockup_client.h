#pragma once
// The client of the template service and the template folder: the catalogue
// fetch, the package download and the import of a package file the user holds.
//
// The catalogue carries the digests that authenticate packages whose pages
// later run in the template host, so both fetches go over https only (plain
// http only to exactly 127.0.0.1, ::1 or localhost, for a local test service),
// certificates verified, and a redirect may never leave https. A download or
// import writes only a temporary file in the template folder, removed on every
// outcome, and installs the checked package with one rename: a failure never
// touches an installed package.
//
// Every call blocks; run them on worker threads. Nothing keeps state between
// calls. The forms with `program_root` read "runtime_api_config.json" there;
// the others use the program's own folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/work_file.h"

namespace kestrune::mockups {

// One entry of the service's catalogue, kept exactly as received.
using CatalogItem = ojson;

inline constexpr const char* CATALOG_PATH = "/api/v1/templates";
inline constexpr const char* PACKAGE_EXTENSION = ".xwtemplate";

inline constexpr const char* MSG_FOLDER = "无法创建模板目录，请检查存储权限。";
inline constexpr const char* MSG_NO_SERVICE = "服务器未配置";
inline constexpr const char* MSG_ITEM_INCOMPLETE = "模板信息不完整";
inline constexpr const char* MSG_SERVICE_HTTPS = "模板服务必须使用HTTPS";
inline constexpr const char* MSG_DOWNLOAD_HTTPS = "模板下载必须使用HTTPS";
inline constexpr const char* MSG_DOWNLOAD_SIZE = "模板下载大小异常";
inline constexpr const char* MSG_DOWNLOAD_DIGEST = "模板校验失败，请重新下载";
inline constexpr const char* MSG_IMPORT_TOO_LARGE = "模板包超过大小限制";
inline constexpr const char* MSG_IMPORT_NOT_PUBLISHED = "文件与当前发布版本不一致，请联系客户服务获取最新加密模板ZIP";
inline constexpr const char* MSG_IMPORT_WRONG_ENTRANCE = "模板包与当前入口不匹配";
inline constexpr const char* MSG_IMPORT_PAYLOAD = "模板包内容损坏";

// The template folder (the per-user template folder), created with its
// parents; MSG_FOLDER when that fails.
fs::path cache_root();

// `server.base_url` of the service settings, trimmed, without trailing "/";
// MSG_NO_SERVICE when that is empty. Read afresh at every call.
std::string base_url(const fs::path& program_root);
std::string base_url();

// GET <base_url>/api/v1/templates: the catalogue's `templates`, in order and
// unchanged, once every item has a valid `id`, an integer `version` and a
// `sha256` of 64 lower-case hexadecimal digits. One bad item fails the call.
std::vector<CatalogItem> fetch_catalog(const fs::path& program_root);
std::vector<CatalogItem> fetch_catalog();

// The `templates` of a catalogue reply (an object), checked as fetch_catalog
// checks them; the same failures.
std::vector<CatalogItem> catalog_items(const ojson& reply);

// `root` (through non_system_path) joined with "<id>_<version>_<first 16 digits
// of sha256>.xwtemplate". Reads nothing from disk.
fs::path package_path(const fs::path& root, const ojson& item);

// Bytes received so far and the expected size (at least 1), after each piece
// was written (its digest may still be running); called on the downloading
// thread.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Whether `received` bytes can still be the package of an item whose `size` is
// `expected`: neither more than that nor more than MAX_BYTES.
bool within_download_limits(std::uint64_t received, long long expected);

// When each step of one download ended, for a benchmark that asks where its
// time goes; a step never reached keeps the clock's epoch.
struct DownloadPhases {
  using Clock = std::chrono::steady_clock;
  Clock::time_point headers, first_byte, last_byte, installed;
  PieceWriter::Work digesting;
  // Of the receiving thread: inside the writes, and waiting behind the digest.
  std::chrono::nanoseconds writing{0}, waited_for_room{0};
};

// Downloads the item's package into ".download_<uuid>" in the template folder,
// checking its length against `size` and its SHA-256 against `sha256` while it
// streams, and renames it onto package_path. Returns that path. `phases`, when
// given, receives the times of its steps.
fs::path download(const fs::path& root, const ojson& item, const DownloadProgress& progress,
                  const fs::path& program_root, DownloadPhases* phases = nullptr);
fs::path download(const fs::path& root, const ojson& item, const DownloadProgress& progress);

// Installs a package file the user chose, when it is exactly the published
// package of `item` (size and digest), passes read_ready, names the item's id
// and version, and its payload matches the manifest's digest. Returns the
// installed path.
fs::path import_template_package(const fs::path& source, const fs::path& root, const ojson& item);

}  // namespace kestrune::mockups
