#pragma once
// Pieces that several OpenAI-kind request formats build their bodies from: the
// reference files of a multipart upload, held open for the whole attempt, the
// text fields of a form, and the output format as the image APIs name it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "net/http.h"

namespace kestrune {

class MultiProviderImageClient;

// The reference files of one multipart upload. Every file is opened for
// reading, in list order, before the request is built, so that a missing or
// unreadable file stops the upload before anything is sent; the handles stay
// open until the holder goes, whichever way the attempt ends. The file parts
// name the paths: the HTTP client streams them from disk, never through memory.
class OpenedReferences {
 public:
  // Opens each path in order. On the first failure the files opened before it
  // are closed and an Error (Kind::file_not_found or permission_denied) naming
  // the file and the system's reason is thrown.
  OpenedReferences(const std::vector<std::filesystem::path>& paths, std::string_view field_name);
  ~OpenedReferences();
  OpenedReferences(const OpenedReferences&) = delete;
  OpenedReferences& operator=(const OpenedReferences&) = delete;

  // One part per file, in list order: the field name, the path, its last
  // component as the file name and get_mime_type of the path as its type.
  const std::vector<net::FormPart>& parts() const { return parts_; }

  // Closes every handle, ignoring failures of a close; safe to call twice.
  void close() noexcept;

 private:
  std::vector<int> fds_;
  std::vector<net::FormPart> parts_;
};

// The text fields of a form from an object of values, in its order: true and
// false become "true" and "false", a text stays itself, anything else takes its
// text form (numbers in decimal).
std::vector<net::FormPart> form_text_parts(const ojson& fields);

// The output format named in a request: the API format lower-cased, with "jpg"
// and "jpeg" both sent as "jpeg".
std::string request_output_format(std::string_view api_format);

// Sends `request` once through the client's single-submission POST and
// returns the parsed reply. A reply of 400 or above that the transport hands
// back fails with "<failure_prefix> HTTP <status>: <reply text on one line>";
// a body that is not JSON with the failure parse_response_json builds from
// `context`.
ojson post_for_reply(MultiProviderImageClient& client, net::Request request, std::string_view failure_prefix,
                     std::string_view context);

// The client's time-out as one value for connecting and for reading.
net::Timeouts client_request_timeouts(const MultiProviderImageClient& client);

}  // namespace kestrune
