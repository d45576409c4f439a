/*
 * Builds template packages and reads them back: an outer ZIP holds a manifest, a preview and an
 * inner payload ZIP whose SHA-256 stands in the manifest. make_ready turns a raw page archive into
 * package bytes, passing its page through adapt_html. read_ready checks a package file and returns
 * its manifest and preview without reading the payload; payload_sha256 computes the payload's
 * digest for comparison with the manifest. The functions share no state, and refusals are thrown
 * as exceptions.
 */
#include "mockup_core/mockup_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/json_read.h"
#include "core/path_resolve.h"
#include "core/sha256_stream.h"
#include "core/text.h"
#include "core/zip_writer.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/page_archive.h"
#include "mockup_core/page_text.h"
#include "platform/paths.h"

namespace kestrune::mockups {

namespace {

// The ranges are spelled out so that neither the locale nor non-ASCII bytes can widen the set. Ids
// become part of package file names, and with "/" and "." excluded an id cannot add a path
// component.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The number 42 and the text "42" give the same id text. Fractions, truth values, null, lists and
// objects have none.
std::optional<std::string> id_text_form(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

// A manifest's bytes as UTF-8, decoded the way JSON readers recognise their
// encoding: a UTF-8 byte-order mark is skipped; UTF-16 and UTF-32 are told by
// their byte-order mark or by where the zero bytes of the first characters lie.
std::string manifest_text(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  int width = 1;
  bool big = false;
  size_t skip = 0;
  // The four-byte marks are tested before the two-byte ones because FF FE 00 00 also begins with
  // FF FE; in the other order UTF-32 would be taken for UTF-16. The explicit length keeps the zero
  // bytes in the literal.
  if (starts(std::string_view("\x00\x00\xFE\xFF", 4))) {
    width = 4, big = true, skip = 4;
  } else if (starts(std::string_view("\xFF\xFE\x00\x00", 4))) {
    width = 4, skip = 4;
  } else if (starts("\xFE\xFF")) {
    width = 2, big = true, skip = 2;
  } else if (starts("\xFF\xFE")) {
    width = 2, skip = 2;
  } else if (starts("\xEF\xBB\xBF")) {
    skip = 3;
  } else if (b.size() >= 4) {
    // Relies on JSON starting with an ASCII character. For "{": 00 7B is big-endian UTF-16, 00 00
    // 00 7B big-endian UTF-32, 7B 00 22 00 little-endian UTF-16 and 7B 00 00 00 little-endian
    // UTF-32. No zero in the first two bytes leaves the width at 1.
    if (!byte(0)) width = byte(1) ? 2 : 4, big = true;
    else if (!byte(1)) width = (byte(2) || byte(3)) ? 2 : 4;
  } else if (b.size() == 2) {
    if (!byte(0)) width = 2, big = true;
    else if (!byte(1)) width = 2;
  }
  b.remove_prefix(skip);
  if (width == 1) {
    // Text that sanitising would change is refused, not repaired.
    if (text::sanitize_utf8(b) != b) throw TemplateRejection("模板清单不是有效的UTF-8文本");
    return std::string(b);
  }
  // Whole units only; this also keeps unit() from reading past the end in the loop below.
  if (b.size() % static_cast<size_t>(width) != 0) throw TemplateRejection("模板清单的文本编码无效");
  auto unit = [&](size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < width; ++k) {
      const std::uint32_t part = static_cast<unsigned char>(b[at + static_cast<size_t>(k)]);
      v |= big ? part << (8 * (width - 1 - k)) : part << (8 * k);
    }
    return v;
  };
  std::string out;
  for (size_t i = 0; i < b.size(); i += static_cast<size_t>(width)) {
    std::uint32_t c = unit(i);
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
    // step of 2 skips the second half. A half without its partner stays as it is and is refused
    // below.
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF && i + 2 < b.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // Lone surrogates and UTF-32 values beyond the Unicode range have no UTF-8 form.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) throw TemplateRejection("模板清单的文本编码无效");
    text::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

ojson parse_manifest(const std::string& bytes) {
  const std::string text = manifest_text(bytes);
  // Checked before parsing, so text nested too deeply never reaches read_json.
  if (!json_nesting_within(text)) throw TemplateRejection("模板清单的JSON嵌套过深");
  try {
    return read_json(text);
  } catch (const ojson::exception& e) {
    throw TemplateRejection(e.what());
  }
}

// The result refers into `object`, which must outlive it.
const ojson& required(const ojson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw MissingFieldError(fmt::format("缺少字段：{}", key));
  return *it;
}

}  // namespace

fs::path user_template_root() { return platform::local_dir() / "KestruneAI" / fs::u8path("模版"); }

bool is_valid_id(const ojson& value) {
  const auto text = id_text_form(value);
  // The limit counts the text form, so the sign and digits of an integer id count too.
  if (!text || text->empty() || text->size() > 64) return false;
  for (char c : *text)
    if (!is_id_char(c)) return false;
  return true;
}

const ojson& validate_id(const ojson& value) {
  if (!is_valid_id(value)) throw TemplateRejection(MSG_BAD_ID);
  return value;
}

// The dereference holds because validate_id throws first for a value without a text form.
std::string id_text(const ojson& value) { return *id_text_form(validate_id(value)); }

bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string sha256(const fs::path& path) { return file_sha256(path); }

// Returns the resolved path, so a caller goes on with the same path that was checked. The template
// folder itself passes; a path that ends before all of the folder's components are matched is
// refused.
fs::path non_system_path(const fs::path& path) {
  fs::path resolved, allowed;
  try {
    resolved = resolved_path(path);
    allowed = resolved_path(user_template_root());
  } catch (const fs::filesystem_error& e) {
    throw_file_error(fmt::format("无法解析路径 {}", path.string()), e.code());
  }
  // Compared component by component, so ".../模版x" is not inside ".../模版".
  auto r = resolved.begin();
  for (auto a = allowed.begin(); a != allowed.end(); ++a, ++r) {
    if (r == resolved.end() || *r != *a) throw TemplateRejection(MSG_SYSTEM_DRIVE);
  }
  return resolved;
}

// Checks run from the entry list over the declared sizes to the manifest's fields, and the preview
// is read last. The payload is neither read nor hashed here, so a caller that relies on its
// content also has to compare payload_sha256 with the manifest.
ReadyPackage read_ready(const fs::path& path) {
  // A package has three entries; anything far beyond that is refused before
  // its directory is taken in.
  constexpr std::uint64_t kMaxEntries = 64;
  std::optional<zip::Archive> archive;
  try {
    archive.emplace(path, kMaxEntries);
  } catch (const zip::ArchiveLimitError&) {
    throw TemplateRejection(MSG_NOT_A_PACKAGE);
  }
  // Exactly the three names, each once, as plain regular files: no duplicate,
  // folder, link or device entry and no name a writer could be tricked by.
  const std::set<std::string> wanted = {MANIFEST_MEMBER, PREVIEW_MEMBER, PAYLOAD_MEMBER};
  std::set<std::string> seen;
  for (const zip::Entry& e : archive->entries()) {
    if (!zip::is_plain_file(e) || e.name != e.raw_name || !wanted.count(e.name) || !seen.insert(e.name).second)
      throw TemplateRejection(MSG_NOT_A_PACKAGE);
  }
  // The loop admits only wanted names, each once, so equal counts mean that all three are there.
  // The find_unique results below are dereferenced on that ground.
  if (seen.size() != wanted.size()) throw TemplateRejection(MSG_NOT_A_PACKAGE);

  const zip::Entry& manifest_entry = *archive->find_unique(MANIFEST_MEMBER);
  const zip::Entry& preview_entry = *archive->find_unique(PREVIEW_MEMBER);
  const zip::Entry& payload_entry = *archive->find_unique(PAYLOAD_MEMBER);
  // These sizes are only what the archive declares, so the reads below pass the same limits again.
  if (manifest_entry.declared_size > MAX_MANIFEST_BYTES || preview_entry.declared_size > MAX_PREVIEW_BYTES ||
      payload_entry.declared_size > MAX_BYTES)
    throw TemplateRejection(MSG_MEMBER_SIZE);

  ReadyPackage out;
  out.manifest = parse_manifest(archive->read(manifest_entry, MAX_MANIFEST_BYTES));
  const ojson& m = out.manifest;
  if (!m.is_object()) throw FieldTypeError("模板清单不是JSON对象");
  auto format = m.find("format");
  if (format == m.end() || !format->is_string() || format->get<std::string>() != READY_FORMAT)
    throw TemplateRejection(MSG_FORMAT);
  validate_id(required(m, "id"));
  const ojson& version = required(m, "version");
  // Unsigned values are compared in their own type: 18446744073709551615 converted to a signed
  // 64-bit integer would become -1 and be refused. Zero and negative numbers fail.
  if (!version.is_number_integer() || (version.is_number_unsigned() ? version.get<std::uint64_t>() < 1
                                                                    : version.get<std::int64_t>() < 1))
    throw TemplateRejection(MSG_VERSION);
  const ojson& payload_sha256 = required(m, "payload_sha256");
  if (!payload_sha256.is_string()) throw FieldTypeError("模板清单的payload_sha256不是文本");
  if (!is_sha256_text(payload_sha256.get<std::string>())) throw TemplateRejection(MSG_PAYLOAD_DIGEST_FORM);
  out.preview = archive->read(preview_entry, MAX_PREVIEW_BYTES);
  return out;
}

// Hashes the payload piece by piece, so a large one is never held whole in memory. It looks at the
// payload entry only and does not repeat the checks of read_ready.
std::string payload_sha256(const fs::path& path) {
  Sha256Stream digest;
  const zip::Archive archive(path);
  const zip::Entry* entry = archive.find_unique(PAYLOAD_MEMBER);
  if (!entry) throw TemplateRejection(MSG_NOT_A_PACKAGE);
  archive.stream(*entry, MAX_BYTES, [&](std::string_view piece) { digest.update(piece); });
  return digest.hex_digest();
}

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view TEMPLATE_API_MARKER = R"(<meta name="qvrn-template-api" content="1">)";

// A single pass over the input, so the ampersands it writes are not escaped again. Both quote
// characters are covered, which makes the result usable in attribute values as well.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page title: the metadata's "title" (a text as it is, any other value in
// its JSON form), "模版" without one; escaped for HTML.
std::string page_title(const ojson& metadata) {
  if (!metadata.is_object()) throw FieldTypeError("模板信息不是JSON对象");
  const auto it = metadata.find("title");
  if (it == metadata.end()) return "模版";
  // A title given as the number 12 shows as 12, and a null title as the word null.
  if (it->is_string()) return html_escaped(it->get_ref<const std::string&>());
  JsonStyle style;
  style.ensure_ascii = false;
  return html_escaped(dumps(*it, style));
}

std::string packaged_page(std::string_view content, const ojson& metadata) {
  if (!text::is_valid_utf8(content)) throw Error("模板页面不是UTF-8文本");
  if (content.substr(0, UTF8_BOM.size()) == UTF8_BOM) content.remove_prefix(UTF8_BOM.size());
  // The title goes in after adapt_html, so a title that happens to contain one of its anchors
  // cannot divert an edit.
  std::string page = adapt_html(content, "dark");
  const std::string title = page_title(metadata);
  page_text::replace_first_block(page, "<title>", "</title>", "<title>" + title + "</title>");
  page_text::replace_first_block(page, "<h1>", "</h1>", "<h1>" + title + "</h1>");
  // Lands ahead of the policy element, which adapt_html put at the same spot earlier on a template
  // page.
  page_text::insert_after_first(page, "<head>", TEMPLATE_API_MARKER);
  return page;
}

// Whether the version reads as a whole number the way int() takes it: an
// integer, a finite number (its fraction dropped), a truth value, or a text of
// decimal digits with an optional sign and blanks around.
bool version_is_whole_number(const ojson& version) {
  if (version.is_number_integer() || version.is_boolean()) return true;
  // Infinity and NaN have no whole part to keep.
  if (version.is_number_float()) return std::isfinite(version.get<double>());
  if (version.is_string()) return text::parse_int(version.get_ref<const std::string&>()).has_value();
  return false;
}

// A value that is present keeps its own type, so a number or null goes into the manifest as such;
// only an absent key becomes an empty text.
ojson text_or_empty(const ojson& metadata, const char* key) {
  const auto it = metadata.find(key);
  return it == metadata.end() ? ojson("") : *it;
}

}  // namespace

std::string make_ready(std::string_view raw, const ojson& metadata, std::string_view preview) {
  // Checks the raw archive before anything is unpacked and yields the name of the entry to adapt.
  const std::string page_name = inspect_zip(raw);

  zip::MemoryWriter payload_writer(zip::MemoryWriter::Method::deflate);
  {
    const zip::Archive archive = zip::Archive::from_memory(raw, MAX_PAGE_ARCHIVE_ENTRIES);
    for (const zip::Entry& entry : archive.entries()) {
      // Folder entries are dropped; files keep their full names, so the folder structure survives
      // in those.
      if (text::ends_with(entry.name, "/")) continue;
      std::string content = archive.read(entry, MAX_BYTES);
      // Only the page is rewritten; the other files go into the payload with their bytes
      // unchanged.
      if (entry.name == page_name) content = packaged_page(content, metadata);
      payload_writer.add(entry.name, content);
    }
  }
  const std::string payload = payload_writer.finish();

  const ojson& id = required(metadata, "id");
  const ojson& version = required(metadata, "version");
  validate_id(id);
  // The payload is a new archive with a larger page, so the check of `raw` does not cover it.
  inspect_zip(payload);
  if (!version_is_whole_number(version)) throw FieldTypeError("模板版本不是整数");

  // Taken over the finished inner ZIP, the very bytes added as the payload entry below, so
  // payload_sha256 gets the same digest from the package.
  Sha256Stream digest;
  digest.update(payload);
  ojson manifest = ojson::object();
  manifest["id"] = id;
  manifest["version"] = version;
  manifest["title"] = text_or_empty(metadata, "title");
  manifest["group"] = text_or_empty(metadata, "group");
  manifest["notes"] = text_or_empty(metadata, "notes");
  manifest["format"] = READY_FORMAT;
  manifest["payload_sha256"] = digest.hex_digest();
  JsonStyle style;
  style.ensure_ascii = false;
  std::string manifest_text;
  try {
    manifest_text = dumps(manifest, style);
  } catch (const ojson::exception& e) {
    throw FieldTypeError(fmt::format("模板信息无法写成JSON：{}", e.what()));
  }

  // The payload is deflated already, so compressing it again would cost time for little gain.
  zip::MemoryWriter package(zip::MemoryWriter::Method::stored);
  package.add(MANIFEST_MEMBER, manifest_text);
  package.add(PAYLOAD_MEMBER, payload);
  package.add(PREVIEW_MEMBER, preview);
  return package.finish();
}

}  // namespace kestrune::mockups
