/*
 * Cuts the inline scene pack out of a template page, moves its base64 assets into a map of decoded
 * bytes and puts the page together again so that its script fetches them. The pack is found by a
 * literal anchor, measured by its brackets, parsed, edited scene by scene and written back to the
 * same spot; only then are the script's decoding expressions replaced. All edits go to the parsed
 * copy, so an early exit can still hand back the page as it came, with an empty map. The pack
 * carries the full address of an asset, the map only its path.
 */
#include "mockup_core/runtime_assets.h"

#include <cctype>

#include "core/base64_decode.h"
#include "core/error.h"
#include "core/json_text.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/page_text.h"

namespace kestrune::mockups {

namespace {

// These match the page script byte for byte; one more blank in the first or second and the page
// passes through unchanged. The last three are also the texts that get replaced.
constexpr std::string_view PACK_ANCHOR = "const INITIAL_PACK=";
constexpr std::string_view MODEL_ANCHOR = "const packed=b64bytes(s.model),stream=";
constexpr std::string_view BITMAP_ANCHOR = "createImageBitmap(dataBlob(s.background))";
constexpr std::string_view IMAGE_ANCHOR = "imageFrom(scene.background)";

constexpr const char* MSG_PACK_JSON = "模板套图数据不是完整的JSON";
constexpr const char* MSG_ASSET_BASE64 = "模板素材不是有效的base64";

// The length of the one JSON value that starts at `text[0]`, found by its
// brackets and strings; the reader then checks it. 0 when it never ends.
size_t json_value_length(std::string_view text) {
  if (text.empty()) return 0;
  const char first = text[0];
  // A bare scalar runs over letters, digits, "+", "-" and ".": "true;" gives 4. Any other first
  // character gives 0, which the caller reports as incomplete JSON.
  if (first != '{' && first != '[' && first != '"') {
    size_t n = 0;
    while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '+' ||
                               text[n] == '-' || text[n] == '.'))
      ++n;
    return n;
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // The escaped character is skipped, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Brackets inside strings are not counted: {"a":"}"} gives 9. The two kinds are not told
      // apart either, so "{]" gives 2 and is left for the parser to refuse.
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

// Python's truth of a JSON value: null, false, 0, "" and empty containers are
// false.
bool truthy(const ojson& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The path part of an address: no scheme, host, query or fragment.
std::string path_of(std::string_view address) {
  // The query and fragment go first, so that a ":" or "/" inside them cannot be taken for part of
  // the scheme or path.
  address = address.substr(0, address.find_first_of("?#"));
  const size_t colon = address.find(':');
  const size_t slash = address.find('/');
  // A colon ends a scheme only after a leading letter and before the first slash; "/a:b/c" stays
  // whole.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(address[0])))
    address.remove_prefix(colon + 1);
  if (address.substr(0, 2) == "//") {
    // "//h/t/model/0" becomes "/t/model/0"; a host with no path after it leaves an empty string.
    const size_t path = address.find('/', 2);
    address = path == std::string_view::npos ? std::string_view() : address.substr(path);
  }
  return std::string(address);
}

std::string strict_bytes(std::string_view text) {
  auto bytes = base64_decode_strict(text);
  if (!bytes) throw Error(MSG_ASSET_BASE64);
  return std::move(*bytes);
}

// The result refers into `scene` itself, so it follows later changes to that field.
const ojson& scene_field(const ojson& scene, const char* name) {
  const auto it = scene.find(name);
  if (it == scene.end()) throw MissingFieldError(std::string("模板场景缺少字段：") + name);
  return *it;
}

}  // namespace

std::pair<std::string, RuntimeAssets> prepare_runtime_assets(std::string_view html, std::string_view base_route) {
  const auto unchanged = [&] { return std::pair<std::string, RuntimeAssets>(std::string(html), {}); };
  const size_t anchor = html.find(PACK_ANCHOR);
  // Without the model anchor the script could not be pointed at the fetched maps and would decode
  // the placeholder instead.
  if (anchor == std::string_view::npos || html.find(MODEL_ANCHOR) == std::string_view::npos) return unchanged();
  const size_t pack_begin = anchor + PACK_ANCHOR.size();
  const size_t pack_length = json_value_length(html.substr(pack_begin));
  std::optional<ojson> pack;
  if (pack_length > 0) pack = parse_json(html.substr(pack_begin, pack_length));
  if (!pack) throw Error(MSG_PACK_JSON);
  if (!pack->is_object()) return unchanged();
  const auto format = pack->find("format");
  if (format == pack->end() || !format->is_string() || format->get<std::string>() != "round-tablecloth-pack-v2")
    return unchanged();
  // Both uses of the background must be patchable; if one is missing, backgrounds stay inline
  // while the models still move.
  const bool lazy_background =
      html.find(BITMAP_ANCHOR) != std::string_view::npos && html.find(IMAGE_ANCHOR) != std::string_view::npos;

  RuntimeAssets assets;
  const auto scenes = pack->find("scenes");
  // A missing, null or empty scene list skips the loop but not the rewriting below; a non-empty
  // value that is no array throws.
  if (scenes != pack->end() && truthy(*scenes)) {
    if (!scenes->is_array()) throw FieldTypeError("模板场景列表不是数组");
    for (size_t i = 0; i < scenes->size(); ++i) {
      ojson& scene = (*scenes)[i];
      if (!scene.is_object()) throw FieldTypeError("模板场景不是对象");
      const auto model = scene.find("model");
      // One scene without a text model gives up the whole page, and the assets gathered so far are
      // dropped.
      if (model == scene.end() || !model->is_string()) return unchanged();
      const std::string model_url = std::string(base_route) + "/model/" + std::to_string(i);
      // For the route "/t" and the third scene, the address and the key are both "/t/model/2".
      assets[path_of(model_url)] = strict_bytes(model->get_ref<const std::string&>());
      *model = "AA==";
      scene["xwModelUrl"] = model_url;
      if (!lazy_background) continue;
      const ojson& background = scene_field(scene, "background");
      if (!background.is_string()) throw FieldTypeError("模板场景背景不是文本");
      const auto& text = background.get_ref<const std::string&>();
      // Other backgrounds stay inline and get no `xwBackgroundUrl`, so the patched script falls
      // back to `background` for them. A thumbnail is required only of scenes that pass this test.
      if (text.rfind("data:image/png;base64,", 0) != 0 && text.rfind("data:image/jpeg;base64,", 0) != 0) continue;
      const std::string background_url = std::string(base_route) + "/background/" + std::to_string(i);
      // Decoded before `background` is overwritten below, because `text` refers to that very
      // string.
      assets[path_of(background_url)] = strict_bytes(std::string_view(text).substr(text.find(',') + 1));
      scene["background"] = scene_field(scene, "thumbnail");
      scene["xwBackgroundUrl"] = background_url;
    }
  }

  std::string page;
  const std::string written = dumps(*pack, compact_style(false));
  page.reserve(html.size() - pack_length + written.size() + 1024);
  // `pack_begin` and `pack_length` count in the original `html`, so the pack is spliced in before
  // any replacement shifts the text.
  page.append(html.substr(0, pack_begin)).append(written).append(html.substr(pack_begin + pack_length));
  // The script chooses for each scene when it runs: a scene without `xwModelUrl` is still decoded
  // inline.
  page_text::replace_every(page, MODEL_ANCHOR,
                           "const packed=s.xwModelUrl?new Uint8Array(await (await fetch(s.xwModelUrl)).arrayBuffer()):"
                           "b64bytes(s.model),stream=");
  if (lazy_background) {
    page_text::replace_every(
        page, BITMAP_ANCHOR,
        "createImageBitmap(s.xwBackgroundUrl?await (await fetch(s.xwBackgroundUrl)).blob():dataBlob(s.background))");
    page_text::replace_every(page, IMAGE_ANCHOR, "imageFrom(scene.xwBackgroundUrl||scene.background)");
    // An image policy of only data: and blob: would refuse a background address on the page's own
    // origin.
    page_text::replace_every(page, "img-src data: blob:;", "img-src 'self' data: blob:;");
  }
  return {std::move(page), std::move(assets)};
}

}  // namespace kestrune::mockups
