/*
 * Turns the raw options of a video request into the JSON body of one relay. Both builders take the
 * duration through the model's normaliser and pass references through the same steps, cleaning
 * first and cutting to a limit second, and they leave the reference keys out when cleaning leaves
 * nothing. No state is kept between calls; the finished object goes to video_request_text for
 * posting.
 */
#include "core/video_requests.h"

#include <algorithm>

#include "core/text.h"
#include "core/video_models.h"

namespace kestrune {

namespace {

constexpr int CANG_SEEDANCE25_MAX_REFERENCES = 30;

}  // namespace

std::string yman_api_model(std::string_view model) {
  // The comparison uses the matching form, but an id that does not match is sent in its own
  // spelling, merely trimmed.
  if (video_model_matching_form(model) == "seedance2.0-900-720p") return std::string(YMAN_SVIP_900_720P_MODEL);
  return text::strip(model);
}

std::string yman_video_size(std::string_view aspect_ratio, std::string_view resolution) {
  // Whatever is not "9:16" after trimming counts as landscape, an empty ratio or "1:1" included.
  const bool portrait = text::strip(aspect_ratio) == "9:16";
  if (text::lower(text::strip(resolution)) == "1080p") return portrait ? "1080x1920" : "1920x1080";
  // Unknown and empty resolutions end here too: " 9:16 " with "480p" gives "405x720".
  return portrait ? "405x720" : "720x405";
}

std::vector<std::string> clean_video_reference_urls(const std::vector<std::string>& reference_urls) {
  std::vector<std::string> out;
  out.reserve(reference_urls.size());
  for (const auto& url : reference_urls) {
    std::string clean = text::strip(url);
    if (!clean.empty()) out.push_back(std::move(clean));
  }
  return out;
}

ojson build_yman_video_payload(std::string_view model, std::string_view prompt, const ojson& duration,
                               std::string_view resolution, std::string_view aspect_ratio,
                               const std::vector<std::string>& reference_urls) {
  ojson body = ojson::object();
  body["model"] = yman_api_model(model);
  body["prompt"] = std::string(prompt);
  // Normalised for the id the user chose, not the API id: the svip id has other limits.
  body["seconds"] = std::to_string(normalize_video_duration(model, duration));
  body["size"] = yman_video_size(aspect_ratio, resolution);

  const auto urls = clean_video_reference_urls(reference_urls);
  if (!urls.empty()) {
    // A negative limit cast to size_t would turn into a huge number and let the whole list
    // through, hence the floor of 0.
    const auto limit = static_cast<std::size_t>(std::max(0, video_max_references(model, resolution)));
    ojson images = ojson::array();
    // The first addresses win. With a limit of 0 the key is still sent, as an empty array.
    for (std::size_t i = 0; i < urls.size() && i < limit; ++i) images.push_back(ojson{{"url", urls[i]}});
    body["reference_images"] = std::move(images);
    if (video_model_matching_form(model) == "seedance2.5-9图") body["reference_mode"] = "asset";
  }
  return body;
}

ojson build_cang_seedance25_payload(std::string_view model, std::string_view prompt, const ojson& duration,
                                    std::string_view aspect_ratio, const std::vector<std::string>& reference_urls) {
  ojson body = ojson::object();
  body["model"] = cang_seedance25_api_model(model);
  body["prompt"] = std::string(prompt);
  body["aspect_ratio"] = normalize_video_aspect(model, aspect_ratio);
  body["duration"] = normalize_video_duration(model, duration);
  // Each seedance 2.5 model has one resolution; asking for none yields it.
  body["resolution"] = normalize_video_resolution(model, "");
  body["generate_audio"] = true;

  auto urls = clean_video_reference_urls(reference_urls);
  if (!urls.empty()) {
    // Cutting after the cleaning keeps blanks from using up places: 32 addresses with 3 blanks
    // leave 29, and none is cut.
    if (urls.size() > CANG_SEEDANCE25_MAX_REFERENCES) urls.resize(CANG_SEEDANCE25_MAX_REFERENCES);
    // This relay takes plain strings, where the yman body wraps an address in an object with
    // "url".
    body["reference_image_urls"] = urls;
  }
  return body;
}

std::string video_request_text(const ojson& body) { return dumps(body); }

}  // namespace kestrune
