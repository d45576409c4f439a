#pragma once
// The request of one task of a half-price batch, with its reference images
// inline: what the Gemini batch interface runs as one generateContent call,
// and the body of one line of an OpenAI-style batch input file. The bytes of
// a reference go as stored (never decoded or re-encoded); its MIME type comes
// from the file-name suffix alone.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune::batch {

namespace fs = std::filesystem;

// A reference image read and encoded once, to stand in every request of its
// product.
struct EncodedReference {
  std::string mime_type;
  std::string data_url;  // "data:" + MIME type + ";base64," + base64 of the bytes

  std::string_view base64() const;
};

// Reads every file whole, in order. A file that cannot be read throws
// kestrune::Error naming it; nothing is returned then.
std::vector<EncodedReference> encode_references(const std::vector<fs::path>& image_paths);

// {"contents": [{"role": "user", "parts": [{"text": prompt}, {"inline_data":
// {"mime_type", "data"}} per reference]}], "generationConfig":
// {"responseModalities": ["TEXT", "IMAGE"]}}. Nothing else: the model, size,
// format and background are not part of it.
ojson gemini_request_for_batch(const std::vector<EncodedReference>& references, std::string_view prompt);
// The same, reading the files (each whole, on every call).
ojson gemini_request_for_batch(const std::vector<fs::path>& image_paths, std::string_view prompt);

// The body of one input line, keys in this order: `model`, `prompt` (with the
// transparent-output requirement when the background is transparent), `size`
// (normalize_openai_image_size), `quality` ("high" when empty),
// `output_format` (the provider's name of the format; "png" when
// transparent), `background` ("opaque", "transparent" or "auto"), `n` (the
// integer 1), and `images` ([{"image_url": data URL}] per reference) only when
// there is a reference.
ojson openai_request_for_batch(const std::vector<EncodedReference>& references, std::string_view prompt,
                               std::string_view model, std::string_view size, std::string_view quality,
                               std::string_view output_format, std::string_view background);
// The same, reading the files (each whole, on every call).
ojson openai_request_for_batch(const std::vector<fs::path>& image_paths, std::string_view prompt,
                               std::string_view model, std::string_view size, std::string_view quality,
                               std::string_view output_format, std::string_view background);

}  // namespace kestrune::batch
