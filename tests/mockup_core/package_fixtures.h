#pragma once
// Template packages made on the spot, and a snapshot of a folder's files to
// prove that a failed operation left it exactly as it was.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/file_error.h"
#include "core/json_text.h"
#include "core/zip_package.h"
#include "mockup_core/mockup_package.h"
#include "net/errors.h"
#include "fakes/template_service_fake.h"
#include "support/raw_zip.h"
#include "support/test_support.h"

namespace kestrune::mockups::fixtures {

namespace fs = std::filesystem;

// What a call ended with: "" when it passed, a rejection's sentence, or the
// kind of any other failure in angle brackets ("<error>" for any other of ours).
template <class Fn>
std::string outcome(Fn&& fn) {
  try {
    fn();
    return "";
  } catch (const TemplateRejection& e) {
    return e.message();
  } catch (const MissingFieldError&) {
    return "<missing field>";
  } catch (const FieldTypeError&) {
    return "<type>";
  } catch (const zip::ArchiveError&) {
    return "<archive>";
  } catch (const FileError&) {
    return "<file>";
  } catch (const net::HttpStatusError&) {
    return "<status>";
  } catch (const net::RequestException&) {
    return "<network>";
  } catch (const Error&) {
    return "<error>";
  }
}

inline const std::string kPreview = "\xFF\xD8\xFF\xE0 not really a jpeg";

inline ojson manifest_for(const std::string& id, long long version, const std::string& payload) {
  return ojson{{"format", "qvrn-ready-template-v2"}, {"id", id},     {"version", version}, {"title", "标题"},
               {"group", "圆桌布"},                 {"notes", ""}, {"payload_sha256", testing::sha256_hex_of(payload)}};
}

// The three members as the author packaging writes them (stored, in its order).
inline std::vector<testing::RawZipEntry> package_entries(const std::string& manifest_text, const std::string& payload,
                                                         const std::string& preview = kPreview) {
  return {{.name = "manifest.json", .data = manifest_text},
          {.name = "template.xwtemplate", .data = payload},
          {.name = "preview.jpg", .data = preview}};
}

inline std::string package_bytes(const std::string& id, long long version, const std::string& payload) {
  return testing::raw_zip(package_entries(manifest_for(id, version, payload).dump(), payload));
}

// Every file below `folder` with its bytes.
inline std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    out[rel] = e.is_regular_file() ? testing::read_file(e.path()) : std::string("<dir>");
  }
  return out;
}

}  // namespace kestrune::mockups::fixtures
