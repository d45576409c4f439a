/*
 * Keeps the process-wide table of provider request formats and workflow input preparers, and holds
 * the built-in preparers that turn reference pictures into PNG upload copies. Setters replace a
 * whole set under one mutex, and getters hand out copies, so callers run the functions without
 * holding the lock. A preparer left unset is filled in with the built-in one when it is asked for.
 * Both built-in preparers check the number of pictures first, then send each through the same
 * decode, colour, size and write steps.
 */
#include "generation/client/image_client_protocols.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "core/atomic_json.h"
#include "core/error.h"
#include "core/state_file_read.h"
#include "imaging/image_bytes.h"
#include "imaging/upload_copy.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// One mutex guards both sets. Each setter replaces its set entirely, so a member left empty in the
// new set also drops the function registered before.
struct Registry {
  std::mutex lock;
  ProviderRequestFormats formats;
  WorkflowInputPreparers preparers;

  static Registry& instance() {
    // Never destroyed: daemon threads may still ask while the process ends.
    static Registry* r = new Registry;
    return *r;
  }
};

constexpr int kLongestInputSide = 4096;

// A palette picture: a PNG of colour type 3, or a GIF. The decoder hands
// both over as plain RGB when no colour is transparent.
bool palette_picture(const imaging::DecodedPicture& picture, std::string_view bytes) {
  if (picture.format == imaging::ImageFormat::gif) return true;
  // The 8-byte signature, 4-byte length, 4-byte type, two 4-byte sides and the bit depth take up
  // bytes 0 to 24, so the colour type is byte 25. The size check keeps that index inside the data.
  return picture.format == imaging::ImageFormat::png && bytes.size() >= 26 &&
         static_cast<unsigned char>(bytes[25]) == 3;  // IHDR colour type
}

// Upright, at most kLongestInputSide on the longer side, as PNG: RGBA when the
// picture has an alpha band or is a palette picture, else RGB.
fs::path upright_png_copy(const fs::path& source, const fs::path& target) {
  const std::optional<std::string> bytes = read_file_bytes(source);
  if (!bytes) throw Error("无法读取图片：" + source.filename().string(), {.kinds = kinds_of(Kind::file_not_found)});
  imaging::DecodedPicture picture;
  try {
    picture = imaging::decode_image_bytes(*bytes);
  } catch (const imaging::ImageUnidentified&) {
    // Data that is no picture and a picture that is too large end in the same error, which names
    // the source file.
    throw reference_not_picture({source});
  } catch (const imaging::ImageTooLarge&) {
    throw reference_not_picture({source});
  }
  const bool rgba = palette_picture(picture, *bytes);
  vips::VImage image = rgba ? imaging::to_rgba8(picture.image) : imaging::to_srgb8(picture.image);
  const int longest = std::max(image.width(), image.height());
  if (longest > kLongestInputSide) {
    // One scale for both sides keeps the proportions: 6000x3000 becomes 4096x2048. For 20000x1 the
    // short side rounds to 0, and the lower bound of 1 keeps it a valid size.
    const double scale = static_cast<double>(kLongestInputSide) / longest;
    const int width = std::max(1, static_cast<int>(std::lround(image.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(image.height() * scale)));
    image = imaging::resize_exact(image, width, height);
  }
  // The target is written only after decoding and scaling have succeeded, so a bad source leaves
  // no new file.
  atomic_write_bytes(target, imaging::encode_png(image));
  return target;
}

}  // namespace

void set_provider_request_formats(ProviderRequestFormats formats) {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.lock);
  r.formats = std::move(formats);
}

ProviderRequestFormats provider_request_formats() {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.formats;
}

void set_workflow_input_preparers(WorkflowInputPreparers preparers) {
  Registry& r = Registry::instance();
  std::lock_guard<std::mutex> guard(r.lock);
  r.preparers = std::move(preparers);
}

WorkflowInputPreparers workflow_input_preparers() {
  Registry& r = Registry::instance();
  WorkflowInputPreparers out;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    out = r.preparers;
  }
  // The defaults go into the copy, not the registry, so both members returned are callable and a
  // later registration still takes effect.
  if (!out.name_images) out.name_images = prepare_name_images;
  if (!out.transfer_images) out.transfer_images = prepare_transfer_images;
  return out;
}

std::vector<fs::path> prepare_name_images(const std::vector<fs::path>& image_paths, const fs::path& folder) {
  if (image_paths.size() != 1) throw Error("定制换名每条任务只能上传对应的一张SKU原图。");
  return {upright_png_copy(image_paths[0], folder / "sku_original.png")};
}

std::vector<fs::path> prepare_transfer_images(const std::vector<fs::path>& image_paths, const fs::path& folder) {
  if (image_paths.size() != 2) throw Error("E-MOCKUP-INPUT：印花套图需要两张图片");
  // Braces evaluate from left to right, so the base photo is written first and stays in the folder
  // if the artwork then fails.
  return {upright_png_copy(image_paths[0], folder / "01_base_photo.png"),
          upright_png_copy(image_paths[1], folder / "02_print_artwork.png")};
}

}  // namespace kestrune
