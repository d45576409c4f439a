#pragma once
// Midjourney requests and results. The bodies of the two kinds of request (one
// synchronous imagine request, or a task at the relay), the reading of every
// picture of one reply, and the files of those pictures. One Midjourney
// submission yields several candidates (normally four): the user pays once and
// keeps them all, and nothing here ever submits again to make up a missing one.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

class MultiProviderImageClient;

namespace midjourney {

// The model of a synchronous imagine request, and what legacy or empty names
// become.
inline constexpr std::string_view MODEL = "Midjourney-全系列";
// The model of every relay task.
inline constexpr std::string_view RURUZODE_MODEL = "mj2-midjourney";
// Lower-case model names that mean Midjourney; a name is lower-cased before it
// is looked up here. The image client takes its family from this table too.
inline constexpr std::array<std::string_view, 4> LEGACY_MODELS = {"midjourney", "gpt-image-mj", "midjourney-全系列",
                                                                  RURUZODE_MODEL};

// Deeper replies fail the reading instead of being walked.
inline constexpr int REPLY_DEPTH_LIMIT = 32;

// The model to send: `model` trimmed, MODEL for a legacy, empty or absent name.
std::string normalize_model(std::optional<std::string_view> model);

// The body of a synchronous imagine request, keys in this order: model,
// prompt (as given, untrimmed), version "8.2", operation "imagine",
// aspect_ratio (the reduced ratio of `size`, "3:2"), hd false, n 1,
// response_format "b64_json". `paths` (the reference photos, sent beside the
// body) are only counted. Checks, first failure wins, each an Error whose text
// is the whole message: a blank prompt "提示词不能为空"; more than five
// references "Midjourney最多5张参考图"; a size that is not digits "x" digits
// (Unicode digits read as numbers; a run of more than 18 is no size)
// "E-IMAGE-SIZE"; a side of 0, one more than 14 times the other, or a
// "--ar a:b" flag in the prompt whose ratio differs from the size
// "E-IMAGE-RATIO". The flag stays in the prompt.
ojson submit_payload(const std::vector<std::filesystem::path>& paths, const std::string& prompt,
                     const std::string& size, std::optional<std::string_view> model = MODEL);

// The body of a relay task: model RURUZODE_MODEL, prompt, n 1, size (the
// reduced ratio, never pixels), response_format "b64_json", async true and,
// only with references, `images`: the public https link of each photo in
// order (reference_url, one upload after the other). All checks of
// submit_payload run before any upload; an upload's failure passes through
// and stops the later ones; a link that is not https with a host is Error
// "E-REFERENCE-UPLOAD".
ojson submit_ruruzode_payload(const std::vector<std::filesystem::path>& paths, const std::string& prompt,
                              const std::string& size);

// Fetches the bytes of an https link, or throws.
using Download = std::function<std::string(const std::string&)>;

// Every picture of a reply, in the order its references are found, as
// downloaded or decoded (never re-encoded); nullopt when the reply holds no
// picture reference. Under a top-level `data` array only that array is
// searched. In an object the first non-empty, not yet seen string of
// b64_json, image_base64, base64, url, image_url, imageUrl is its picture and
// ends its search; otherwise its members are searched, except error, message,
// prompt, images, input, mj and buttons. Elsewhere a string counts when it
// begins with "https://" or "data:image/". A reference seen twice counts once.
// Each is then fetched with `download` ("https://"), refused ("http://":
// Error "E-RESULT-URL") or read as strict base64 (after the first comma of a
// data URL), held to the image body cap and the result pixel limits and
// checked as a whole image. Any failure fails the call; nothing partial is
// returned. A reply nested deeper than REPLY_DEPTH_LIMIT fails with
// ReplyNestingTooDeep.
std::optional<std::vector<std::string>> extract_four(const ojson& payload, const Download& download);

}  // namespace midjourney

// Writes the pictures of the calling thread's request context
// (`result_images`): the first over `path`, picture k (from 2) beside it as
// "<stem>_mj<k><suffix>" or, when that name exists or another run holds it,
// the next free name; an earlier run's file is never replaced. Each is
// decoded and encoded by the suffix of `path` (lower-cased): JPEG for ".jpg"
// and ".jpeg" (alpha dropped), WebP for ".webp", PNG otherwise, with the
// codec's ordinary settings and no metadata. Then `result_image_paths` lists
// the names written, `result_images` is released and the route log says
// "已保存<N>张独立图片。". Sends nothing. Throws Error "E-RESULT-COUNT" when
// there are no pictures; a decoding or saving failure passes through and
// leaves the context as it was. Must run on the thread that made the request.
std::vector<std::filesystem::path> save_four(MultiProviderImageClient& client, const std::filesystem::path& path);

}  // namespace kestrune
