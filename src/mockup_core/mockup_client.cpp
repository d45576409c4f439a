/*
 * Fetches the template catalogue and installs packages, either downloaded or imported from a local
 * file. Records stay JSON and their fields are checked when used, so a bad record surfaces as an
 * exception from the function that needs the field. Both ways of installing write to a work file
 * in the destination folder, compare size and digest with the record, and then install under the
 * name package_path builds. Redirects of both requests pass through refuse_insecure_redirect.
 */
#include "mockup_core/mockup_client.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/sha256_stream.h"
#include "core/text.h"
#include "net/errors.h"
#include "net/http.h"
#include "net/url.h"
#include "mockup_core/work_file.h"
#include "service/control_settings.h"

namespace kestrune::mockups {

namespace {

constexpr net::Timeouts CATALOG_TIMEOUTS{6, 20};
constexpr net::Timeouts PACKAGE_TIMEOUTS{10, 45};

// Returns a reference into item, so the record must outlive its use. A record that is no object
// and one without the key give different exception types.
const ojson& record_field(const ojson& item, const char* key) {
  if (!item.is_object()) throw FieldTypeError("模板记录不是JSON对象");
  auto it = item.find(key);
  if (it == item.end()) throw MissingFieldError(fmt::format("模板记录缺少字段：{}", key));
  return *it;
}

long long item_version(const ojson& item) {
  const ojson& v = record_field(item, "version");
  // The JSON library counts unsigned numbers as integers too, so they are handled first; one above
  // the signed maximum is refused instead of turning negative in the cast.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
      throw TemplateRejection(MSG_ITEM_INCOMPLETE);
    return static_cast<long long>(v.get<std::uint64_t>());
  }
  if (!v.is_number_integer()) throw TemplateRejection(MSG_ITEM_INCOMPLETE);
  return v.get<long long>();
}

std::string item_sha256(const ojson& item) {
  const ojson& v = record_field(item, "sha256");
  if (!v.is_string()) throw FieldTypeError("模板记录的sha256不是文本");
  return v.get<std::string>();
}

// `size` as an integer; an integer written as decimal text passes too.
long long item_size(const ojson& item) {
  const ojson& v = record_field(item, "size");
  // Signed values are returned as they are, negative ones included; the limits are applied where
  // the size is used.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
    return static_cast<long long>(v.get<std::uint64_t>());
  // The text "1024" gives 1024; text that does not parse falls through to the refusal.
  if (v.is_string())
    if (auto n = text::parse_int(v.get<std::string>())) return *n;
  throw TemplateRejection(MSG_ITEM_INCOMPLETE);
}

fs::path ensured_folder(const fs::path& root) {
  const fs::path folder = non_system_path(root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_file_error("无法创建模板目录", ec);
  return folder;
}

// Where a redirect may lead: never away from https, and to plain http only on
// an exact loopback host when the exchange already was there.
void refuse_insecure_redirect(const std::string& from, const std::string& to, const char* message) {
  const auto target = net::url_origin(to);
  // An https target passes from any source. A target without a readable origin fails both tests
  // and is refused.
  if (target && target->scheme == "https") return;
  const auto source = net::url_origin(from);
  // Both ends must be loopback: http on this computer may redirect to http on this computer, but
  // https may not step down to it.
  if (target && source && source->scheme == "http" && net::is_loopback_host(source->host) &&
      net::is_loopback_host(target->host))
    return;
  throw TemplateRejection(message);
}

}  // namespace

fs::path cache_root() {
  const fs::path folder = user_template_root();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) throw TemplateRejection(MSG_FOLDER);
  return folder;
}

std::string base_url(const fs::path& program_root) {
  const std::string url = service::control_base_url(program_root);
  if (url.empty()) throw TemplateRejection(MSG_NO_SERVICE);
  return url;
}

std::string base_url() { return base_url(service::runtime_root()); }

std::vector<CatalogItem> fetch_catalog(const fs::path& program_root) {
  net::Request request;
  request.url = base_url(program_root) + CATALOG_PATH;
  // An address without a readable origin passes this test and is left to send, whose InvalidURL is
  // turned into a TemplateRejection below.
  if (net::url_origin(request.url) && !net::is_secure_or_loopback_url(request.url))
    throw TemplateRejection(MSG_SERVICE_HTTPS);
  request.timeout = CATALOG_TIMEOUTS;
  request.on_redirect = [](const std::string& from, const std::string& to) {
    refuse_insecure_redirect(from, to, MSG_SERVICE_HTTPS);
  };
  net::Response response;
  try {
    response = net::send(request);
  } catch (const net::InvalidURL& e) {
    throw TemplateRejection(e.message());
  }
  // The status is judged before the body is parsed, so an error page is reported as a failed
  // request and not as bad JSON.
  net::raise_for_status(response);
  ojson reply;
  try {
    reply = response.json();
  } catch (const net::InvalidJsonReply& e) {
    throw TemplateRejection(e.message());
  }
  return catalog_items(reply);
}

std::vector<CatalogItem> catalog_items(const ojson& reply) {
  if (!reply.is_object()) throw FieldTypeError("模板目录的回复不是JSON对象");
  auto templates = reply.find("templates");
  if (templates == reply.end()) throw MissingFieldError("模板目录的回复缺少templates");
  if (!templates->is_array()) throw FieldTypeError("模板目录的templates不是列表");
  std::vector<CatalogItem> items;
  items.reserve(templates->size());
  // One bad record throws and discards the whole list, so callers get a fully checked catalogue or
  // none. Size and url are not looked at here; download checks them when it uses them.
  for (const ojson& item : *templates) {
    validate_id(record_field(item, "id"));
    if (!record_field(item, "version").is_number_integer()) throw TemplateRejection(MSG_ITEM_INCOMPLETE);
    const ojson& digest = record_field(item, "sha256");
    if (!digest.is_string()) throw FieldTypeError("模板记录的sha256不是文本");
    if (!is_sha256_text(digest.get<std::string>())) throw TemplateRejection(MSG_ITEM_INCOMPLETE);
    items.push_back(item);
  }
  return items;
}

std::vector<CatalogItem> fetch_catalog() { return fetch_catalog(service::runtime_root()); }

fs::path package_path(const fs::path& root, const ojson& item) {
  const fs::path folder = non_system_path(root);
  const std::string id = id_text(record_field(item, "id"));
  const long long version = item_version(item);
  // Sixteen characters of the digest in the name let a package republished under the same version
  // get a file of its own: id "mug", version 3 gives "mug_3_" followed by those characters and the
  // extension.
  const std::string prefix = text::prefix(item_sha256(item), 16);
  // The digest becomes part of a file name: only letters and digits may.
  for (char c : prefix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      throw TemplateRejection(MSG_ITEM_INCOMPLETE);
  return folder / fmt::format("{}_{}_{}{}", id, version, prefix, PACKAGE_EXTENSION);
}

bool within_download_limits(std::uint64_t received, long long expected) {
  // With 1000 expected, 1000 bytes pass and 1001 fail. The sign is tested before the cast, which
  // would turn a negative size into a huge limit.
  return received <= MAX_BYTES && expected >= 0 && received <= static_cast<std::uint64_t>(expected);
}

fs::path download(const fs::path& root, const ojson& item, const DownloadProgress& progress,
                  const fs::path& program_root, DownloadPhases* phases) {
  DownloadPhases unused;
  // Timings go to a local object when the caller passes none, so the code below needs no null
  // checks.
  DownloadPhases& at = phases ? *phases : unused;
  const fs::path folder = ensured_folder(root);
  // Worked out before any request, so a record with a bad id, version or digest fails without
  // touching the network.
  const fs::path target = package_path(folder, item);
  WorkFile work(folder, ".download_");
  return with_work_file(work, [&] {
    const ojson& url_value = record_field(item, "url");
    if (!url_value.is_string()) throw FieldTypeError("模板记录的url不是文本");
    const std::string base = base_url(program_root);
    // The added slash makes a relative url resolve beneath the base path instead of replacing its
    // last segment.
    const std::string url = net::resolve_reference(base + "/", url_value.get<std::string>());
    if (!net::is_secure_or_loopback_url(url)) throw TemplateRejection(MSG_DOWNLOAD_HTTPS);
    const std::string expected_digest = item_sha256(item);

    // Also serves as the sign that start_writing has run; it is tested after send returns.
    std::optional<long long> expected;
    std::uint64_t received = 0, handed = 0;
    // Written here, digested on a thread of its own while the next piece arrives.
    std::optional<PieceWriter> writer;
    auto start_writing = [&] {
      expected = item_size(item);
      work.create();
      writer.emplace(work);
    };
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      // Counted before the move, since pending no longer holds the piece afterwards. It takes over
      // the string put returns and is given room again for the next pieces.
      handed += pending.size();
      pending = writer->put(std::move(pending));
      pending.reserve(2 * zip::READ_CHUNK);
      // The total is raised to at least 1, so a caller dividing by it does not divide by zero.
      progress(handed, static_cast<std::uint64_t>(std::max<long long>(*expected, 1)));
    };

    net::Request request;
    request.url = url;
    request.timeout = PACKAGE_TIMEOUTS;
    request.body_limit = std::numeric_limits<std::size_t>::max();  // the size checks below govern
    request.on_redirect = [](const std::string& from, const std::string& to) {
      refuse_insecure_redirect(from, to, MSG_DOWNLOAD_HTTPS);
    };
    request.on_headers = [&](const net::ResponseHead& head) {
      at.headers = DownloadPhases::Clock::now();
      // A failed status throws here, before start_writing creates the work file.
      net::raise_for_status(head);
      start_writing();
    };
    request.on_body = [&](std::string_view piece) {
      if (piece.empty()) return;
      if (received == 0) at.first_byte = DownloadPhases::Clock::now();
      received += piece.size();
      // Checked before the piece is stored, so a reply longer than announced ends the transfer at
      // once.
      if (!within_download_limits(received, *expected)) throw TemplateRejection(MSG_DOWNLOAD_SIZE);
      pending.append(piece);
      if (pending.size() >= zip::READ_CHUNK) flush();
    };
    pending.reserve(2 * zip::READ_CHUNK);
    const net::Response head = net::send(request);
    at.last_byte = DownloadPhases::Clock::now();
    if (!expected) {  // a reply whose headers never reached the hook
      net::raise_for_status(head);
      start_writing();
    }
    // Hands over the rest, which never reached READ_CHUNK; it must come before finish, or the
    // digest would miss the end of the package.
    flush();
    const std::string digest = writer->finish();
    at.writing = writer->writing();
    at.digesting = writer->digesting();
    at.waited_for_room = writer->waited_for_room();
    // The running check catches replies that are too long; one that ended early is caught here.
    if (static_cast<long long>(received) != *expected || digest != expected_digest)
      throw TemplateRejection(MSG_DOWNLOAD_DIGEST);
    // Every open of a package checks its digest first (package_valid).
    work.install_flushing_behind(target);
    at.installed = DownloadPhases::Clock::now();
    return target;
  });
}

fs::path download(const fs::path& root, const ojson& item, const DownloadProgress& progress) {
  return download(root, item, progress, service::runtime_root());
}

fs::path import_template_package(const fs::path& source, const fs::path& root, const ojson& item) {
  const fs::path folder = ensured_folder(root);
  WorkFile work(folder, ".import_");
  return with_work_file(work, [&] {
    // The limit holds while copying: at most one read past it is ever made.
    const CopiedBytes copied = copy_into(work, source, MAX_BYTES, MSG_IMPORT_TOO_LARGE);
    const std::string expected_digest = item_sha256(item);
    const long long expected_size = item_size(item);
    if (copied.sha256 != expected_digest || static_cast<long long>(copied.size) != expected_size)
      throw TemplateRejection(MSG_IMPORT_NOT_PUBLISHED);

    // The checks read the work file and not the source, so the bytes examined are the ones
    // installed even if the source changes meanwhile.
    const ReadyPackage package = read_ready(work.path());
    const ojson& manifest = package.manifest;
    // A matching digest shows that the bytes fit the record; this comparison shows that the
    // package itself claims the same id and version.
    if (id_text(manifest.at("id")) != id_text(record_field(item, "id")) ||
        manifest.at("version").get<long long>() != item_version(item))
      throw TemplateRejection(MSG_IMPORT_WRONG_ENTRANCE);

    if (payload_sha256(work.path()) != manifest.at("payload_sha256").get<std::string>())
      throw TemplateRejection(MSG_IMPORT_PAYLOAD);
    // The same name a download would get, so installed_templates finds an imported package in the
    // same way.
    const fs::path target = package_path(folder, item);
    work.install(target);
    return target;
  });
}

}  // namespace kestrune::mockups
