#pragma once
// The separate pictures of a Midjourney result. One Midjourney submission
// yields several candidates (normally four); the task saves the first under
// its output name, and save_four then writes every candidate as a file of its
// own beside it, so the user keeps them all without a second request.
#include <filesystem>
#include <vector>

namespace kestrune {

class MultiProviderImageClient;

// Writes the pictures of the calling thread's request context
// (`result_images`): the first over `path`, picture k (from 2) beside it as
// "<stem>_mj<k><suffix>", an existing file of that name replaced. Each is
// decoded and encoded by the suffix of `path` (lower-cased): JPEG for ".jpg"
// and ".jpeg" (alpha dropped), WebP for ".webp", PNG otherwise, with the
// codec's ordinary settings and no metadata, and written with
// save_generated_bytes_with_retry. Then `result_image_paths` lists the targets,
// `result_images` is released and the route log says "已保存<N>张独立图片。".
// Sends nothing. Throws Error "E-RESULT-COUNT" when there are no pictures; a
// decoding or saving failure passes through and leaves the context as it was.
// Must run on the thread that made the request.
std::vector<std::filesystem::path> save_four(MultiProviderImageClient& client, const std::filesystem::path& path);

}  // namespace kestrune
