/*
 * Builds the image host's JSON replies and turns recorded uploads into named fields, on top of a
 * ProviderFake that does the serving and recording.
 */
#include "fakes/image_host_fake.h"

#include <utility>

namespace kestrune::testing {

void ImageHostFake::script(std::vector<ProviderReply> replies) {
  // An empty list changes nothing: earlier replies stay in force.
  if (replies.empty()) return;
  // The last reply is split off as the standing one: of A, B, C the first two are queued, and C
  // answers the third upload and all later ones.
  ProviderReply last = std::move(replies.back());
  replies.pop_back();
  host_.script(IMAGE_HOST_FAKE_UPLOAD_PATH, std::move(replies));
  host_.set_standing(IMAGE_HOST_FAKE_UPLOAD_PATH, std::move(last));
}

// http_status changes only the HTTP status; the body still reports 200, so the two can be made to
// disagree.
ProviderReply ImageHostFake::link(const std::string& url, int http_status) {
  return ProviderReply::json({{"status_code", 200},
                              {"success", {{"message", "image uploaded"}, {"code", 200}}},
                              {"image", {{"name", "upload"}, {"extension", "jpg"}, {"url", url}, {"display_url", url}}},
                              {"status_txt", "OK"}},
                             http_status);
}

std::string ImageHostFake::link_url(std::size_t n) { return "https://iili.test/i/" + std::to_string(n) + ".jpg"; }

std::vector<ProviderReply> ImageHostFake::links(std::size_t count, std::size_t first) {
  std::vector<ProviderReply> out;
  // links(2, 5) gives the links ending in 5.jpg and 6.jpg.
  for (std::size_t n = first; n < first + count; ++n) out.push_back(link(link_url(n)));
  return out;
}

ProviderReply ImageHostFake::refusal(int status, const std::string& message, const std::string& status_txt) {
  return ProviderReply::json(
      {{"status_code", status}, {"error", {{"message", message}, {"code", status}}}, {"status_txt", status_txt}},
      status);
}

std::vector<ImageHostUploadSeen> ImageHostFake::uploads() const {
  std::vector<ImageHostUploadSeen> out;
  for (const ProviderRequest& request : requests()) {
    ImageHostUploadSeen seen;
    for (const ProviderFormField& field : request.fields) {
      // Every part name is kept, so a test can tell a missing part from an empty one; of repeated
      // parts the last value stays.
      seen.part_names.push_back(field.name);
      if (field.name == "key") seen.key = field.data;
      if (field.name == "action") seen.action = field.data;
      if (field.name == "format") seen.format = field.data;
      if (field.name == "source") {
        seen.source_filename = field.filename;
        seen.source_type = field.content_type;
        seen.source = field.data;
      }
    }
    out.push_back(std::move(seen));
  }
  return out;
}

}  // namespace kestrune::testing
