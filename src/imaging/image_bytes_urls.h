#pragma once
// The textual forms of a local reference image that request builders need:
// its MIME type, its bytes as base64 or a data URL, and the public address a
// user assigned to it through side files next to it. Nothing here keeps state,
// writes a file or touches the network.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

// By the last suffix alone, in any case: ".png" "image/png", ".webp"
// "image/webp", anything else (no suffix too) "image/jpeg". The file is not
// opened.
std::string get_mime_type(const std::filesystem::path& path);

// The whole file. A missing or unreadable file throws Error
// (Kind::file_not_found or permission_denied) naming the file.
std::string read_image_file(const std::filesystem::path& path);

// Standard base64 (padding, no line breaks) of the bytes.
std::string base64_encode(std::string_view bytes);

// Standard base64 (padding, no line breaks) of the whole file. A missing or
// unreadable file throws Error (Kind::file_not_found or permission_denied).
std::string image_to_base64(const std::filesystem::path& path);

// "data:" + MIME type + ";base64," + base64 of the file; throws as above.
std::string image_to_data_url(const std::filesystem::path& path);

// The first http or https address in the text (scheme in lower case; it ends
// before white space, a quotation mark, "<", ">", "，", "。" or "；"), or "".
std::string extract_first_url(std::string_view text);
// The same for any JSON value: null, false, zero and empty values give "",
// a text is searched as it is, anything else in its JSON text form.
std::string extract_first_url_in_value(const ojson& value);

// Side files consulted for an image at D/N with stem S, in this order.
inline constexpr std::string_view PUBLIC_URL_MAP_FILES[] = {"image_urls.json", "urls.json", "public_urls.json"};

// The image's public address, or "": the first address in N.url, S.url, N.txt
// or S.txt, then the value under N, S or the whole path in one of the JSON
// maps of PUBLIC_URL_MAP_FILES. A side file is read only when it is a regular
// file that resolves inside D (a link out of the folder is passed over), text
// files up to their first MiB, maps only up to 16 MiB; one that cannot be read
// or parsed is passed over. Only http and https addresses are ever returned.
std::string read_public_url_for_image(const std::filesystem::path& path);

// The addresses of the images in order of first appearance, without repeats or
// empty entries; may be shorter than the input.
std::vector<std::string> public_urls_for_images(const std::vector<std::filesystem::path>& paths);

}  // namespace kestrune
