/*
 * Builds the pieces of a multipart or JSON request and sends it. OpenedReferences checks the files
 * and describes them as form parts, form_text_parts supplies the text fields beside them, and
 * post_for_reply submits the finished request and parses the answer. The holder must outlive the
 * send for its descriptors to stay open meanwhile.
 */
#include "generation/formats/request_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/error.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "imaging/image_bytes_urls.h"
#include "generation/client/image_client.h"
#include "generation/client/provider_errors.h"
#include "platform/platform_error.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse_reference(const fs::path& path, int err) {
  // Every error other than EACCES and EPERM counts as file_not_found, including EISDIR for a
  // folder.
  const Kind kind = err == EACCES || err == EPERM ? Kind::permission_denied : Kind::file_not_found;
  throw Error("无法打开参考图：" + path.string() + "（" + platform::os_error_text(err) + "）",
              {.kinds = kinds_of(kind)});
}

}  // namespace

OpenedReferences::OpenedReferences(const std::vector<fs::path>& paths, std::string_view field_name) {
  // Reserved up front so that recording a freshly opened descriptor cannot fail on allocation and
  // leak it.
  fds_.reserve(paths.size());
  parts_.reserve(paths.size());
  try {
    for (const fs::path& path : paths) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) refuse_reference(path, errno);
      // Recorded before the checks below, so the handler also closes this descriptor when one of
      // them throws.
      fds_.push_back(fd);
      struct stat info {};
      if (::fstat(fd, &info) != 0) refuse_reference(path, errno);
      // A folder opens for reading on Linux but has no bytes to send.
      if (S_ISDIR(info.st_mode)) refuse_reference(path, EISDIR);
      parts_.push_back({std::string(field_name), "", path, path.filename().string(), get_mime_type(path)});
    }
  } catch (...) {
    // A constructor that throws never reaches its destructor, so the descriptors must be closed
    // here.
    close();
    throw;
  }
}

OpenedReferences::~OpenedReferences() { close(); }

void OpenedReferences::close() noexcept {
  for (int fd : fds_) ::close(fd);
  // Emptying the list keeps the destructor from closing the same numbers again, which might by
  // then belong to other files.
  fds_.clear();
}

std::vector<net::FormPart> form_text_parts(const ojson& fields) {
  std::vector<net::FormPart> parts;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const ojson& value = it.value();
    std::string text;
    if (value.is_boolean()) {
      text = value.get<bool>() ? "true" : "false";
    } else {
      text = json_text_form(value);
    }
    // No file path is set, which marks a text field: {"n": 1, "async": true} gives "1" and "true".
    parts.push_back({it.key(), std::move(text), std::nullopt, "", ""});
  }
  return parts;
}

std::string request_output_format(std::string_view api_format) {
  std::string format = text::lower(api_format);
  if (format == "jpg") format = "jpeg";
  return format;
}

ojson post_for_reply(MultiProviderImageClient& client, net::Request request, std::string_view failure_prefix,
                     std::string_view context) {
  const ProviderResponse reply = client.post_stable(std::move(request));
  // The status is checked before parsing, so an error page that is not JSON still reports its HTTP
  // status.
  if (reply.http.status >= 400) {
    throw Error(fmt::format("{} HTTP {}: {}", failure_prefix, reply.http.status, short_api_error(reply.http.body)));
  }
  return parse_response_json(reply, context);
}

net::Timeouts client_request_timeouts(const MultiProviderImageClient& client) {
  const double seconds = static_cast<double>(client.timeout());
  return {seconds, seconds};
}

}  // namespace kestrune
