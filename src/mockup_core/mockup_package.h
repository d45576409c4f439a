#pragma once
// The template package: one ZIP archive of exactly "manifest.json",
// "preview.jpg" and the sealed payload "template.xwtemplate", and the small
// checks every reader of packages, template ids and template folders applies.
//
// Failures come in kinds that callers tell apart: a TemplateRejection carries
// the sentence for the user and is shown unchanged; file (FileError), archive
// (zip::ArchiveError), missing-field, type, network and HTTP status failures
// (net/errors.h) are replaced by the caller's own general message.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_error.h"
#include "core/json_text.h"
#include "core/sha256_stream.h"
#include "core/zip_package.h"

namespace kestrune::mockups {

namespace fs = std::filesystem;

KESTRUNE_ERROR_CLASS(TemplateRejection, Error);
// A record or manifest without a field that must be there.
KESTRUNE_ERROR_CLASS(MissingFieldError, Error);
// A record or manifest whose value has the wrong JSON type.
KESTRUNE_ERROR_CLASS(FieldTypeError, Error);

inline constexpr std::uint64_t MAX_BYTES = 629145600;  // 600 MiB
inline constexpr const char* READY_FORMAT = "qvrn-ready-template-v2";

inline constexpr const char* MANIFEST_MEMBER = "manifest.json";
inline constexpr const char* PREVIEW_MEMBER = "preview.jpg";
inline constexpr const char* PAYLOAD_MEMBER = "template.xwtemplate";
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 32768;
inline constexpr std::uint64_t MAX_PREVIEW_BYTES = 5242880;
// The largest preview picture decoded from outside (a package, a page archive,
// the template service), width times height by its header, refused before a
// pixel is decoded. A cover is shown at most 1000 pixels a side and shrinks
// as it loads, so only a picture a decoder holds whole (a GIF) costs near
// 4 bytes a pixel: at most 64 MB.
inline constexpr long long MAX_PREVIEW_PIXELS = 16'777'216;  // 4096 x 4096

// The user's sentences.
inline constexpr const char* MSG_NOT_A_PACKAGE = "请选择已适配KestruneAI的加密模板ZIP";
inline constexpr const char* MSG_MEMBER_SIZE = "模板文件大小异常";
inline constexpr const char* MSG_FORMAT = "模板版本不兼容";
inline constexpr const char* MSG_VERSION = "模板版本无效";
inline constexpr const char* MSG_PAYLOAD_DIGEST_FORM = "模板校验信息无效";
inline constexpr const char* MSG_BAD_ID = "模板编号仅允许字母、数字、下划线和短横线，最多64位";
inline constexpr const char* MSG_SYSTEM_DRIVE = "系统盘仅允许使用KestruneAI专用模板目录";

// The per-user template folder: the local per-user folder, then "KestruneAI"
// and "模版". Not created here.
fs::path user_template_root();

// Whether the text form of a template id is 1 to 64 ASCII letters, digits, "_"
// or "-". Texts are taken as they are and integers in decimal; any other value
// is refused.
bool is_valid_id(const ojson& value);
// `value` unchanged when it is a valid id; otherwise the rejection MSG_BAD_ID.
const ojson& validate_id(const ojson& value);
// The id's text form (the decimal form of an integer); validates first.
std::string id_text(const ojson& value);

// Whether `text` is 64 lower-case hexadecimal digits.
bool is_sha256_text(std::string_view text);

// Hands the file's bytes to `sink` in reads of 1 MiB (core/sha256_stream.h).
using kestrune::read_in_pieces;

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, read in
// pieces of 1 MiB. A file that cannot be opened or read throws FileError.
std::string sha256(const fs::path& path);

// Linux has one system drive, so only the per-user template folder holds
// template files: `path` made absolute and resolved (links included, a tail
// that does not exist yet kept as written) is returned when it is that folder
// (resolved) or lies below it, compared exactly; any other path gives the
// rejection MSG_SYSTEM_DRIVE. A path the system cannot resolve throws FileError.
fs::path non_system_path(const fs::path& path);

struct ReadyPackage {
  ojson manifest;       // every key the manifest holds
  std::string preview;  // the bytes of preview.jpg
};

// Checks a package file and returns its manifest and preview; the payload is
// judged by its directory entry alone and never inflated.
ReadyPackage read_ready(const fs::path& path);

// The SHA-256 of a package's payload member, streamed through the capped
// reader in pieces of 1 MiB (never held whole), as 64 lower-case hexadecimal
// digits; for a file that passed read_ready.
std::string payload_sha256(const fs::path& path);

// Packs a template author's page archive (`raw`, a ZIP) into the bytes of a
// template package, all in memory: the archive passes inspect_zip, its one
// page is adapted (dark theme, the metadata's title, the template interface
// marker), every member is deflated anew in the archive's order without its
// directory entries, and the package stores "manifest.json", the payload and
// `preview` in that order. The manifest holds "id", "version", "title",
// "group", "notes", "format" and "payload_sha256", in that order.
// Failures are those of the step that refused: the page archive checks, the
// ZIP reader, a page that is no UTF-8 text (Error), adapt_html, a missing
// "id" or "version" (MissingFieldError), the id rule, a version that is no
// whole number (FieldTypeError). No file is read or written.
std::string make_ready(std::string_view raw, const ojson& metadata, std::string_view preview);

}  // namespace kestrune::mockups
