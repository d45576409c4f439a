/*
 * Brings a picture to 8-bit sRGB or grey by the first branch that fits it: CMYK, then colour under
 * a foreign profile, then a change of sample format or colour space. The first two go through an
 * ICC transform and drop the profile afterwards, since the new pixels no longer match it. Whether
 * a profile is foreign is read from its raw bytes, by way of its tag table and the text of its
 * description.
 */
#include "imaging/output_colours.h"

#include <cstdint>
#include <string>

#include "imaging/image_bytes.h"

namespace kestrune::imaging {

namespace {

using vips::VImage;

// Big-endian, as ICC stores its numbers. A read past the end gives 0, so a truncated profile shows
// no tags instead of failing.
std::uint32_t icc_u32(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return 0;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The text of a description tag: ASCII in a version 2 'desc', UTF-16 (read
// here by its low bytes, enough for a Latin name) in a version 4 'mluc'.
std::string icc_description(std::string_view tag) {
  std::string text;
  if (tag.substr(0, 4) == "desc") {
    const std::uint32_t count = icc_u32(tag, 8);
    text = std::string(tag.substr(12, count));
  } else if (tag.substr(0, 4) == "mluc" && icc_u32(tag, 8) > 0) {
    // Only the first name record is read: its length at byte 20, its offset at byte 24, counted
    // from the start of the tag. The offset is clamped because substr throws on a start beyond the
    // end.
    const std::uint32_t length = icc_u32(tag, 20), offset = icc_u32(tag, 24);
    const std::string_view name = tag.substr(std::min<std::size_t>(offset, tag.size()), length);
    for (std::size_t i = 1; i < name.size(); i += 2) text += name[i];
  }
  return text;
}

// The view points into the image's own metadata, so it must not outlive the image.
std::string_view profile_of(const VImage& image) {
  if (image.get_typeof(VIPS_META_ICC_NAME) == 0) return {};
  std::size_t length = 0;
  const void* data = image.get_blob(VIPS_META_ICC_NAME, &length);
  return {static_cast<const char*>(data), length};
}

// The copy comes first because VImage handles share one underlying image, and removing the field
// directly would change the caller's picture too.
VImage without_profile(const VImage& image) {
  VImage out = image.copy();
  out.remove(VIPS_META_ICC_NAME);
  return out;
}

}  // namespace

bool icc_profile_is_srgb(std::string_view profile) {
  const std::uint32_t tags = icc_u32(profile, 128);
  // The table follows the 128-byte header and a 4-byte count, 12 bytes an entry: signature,
  // offset, size. Entry 0 spans bytes 132 to 143, so it is read only from a profile of at least
  // 144 bytes.
  for (std::uint32_t i = 0; i < tags && 132 + 12 * (i + 1) <= profile.size(); ++i) {
    const std::size_t entry = 132 + 12 * static_cast<std::size_t>(i);
    if (profile.substr(entry, 4) != "desc") continue;
    const std::uint32_t offset = icc_u32(profile, entry + 4), size = icc_u32(profile, entry + 8);
    if (offset >= profile.size()) return false;
    return icc_description(profile.substr(offset, size)).find("sRGB") != std::string::npos;
  }
  return false;
}

VImage in_output_colours(const VImage& image) {
  const std::string_view profile = profile_of(image);
  if (image.interpretation() == VIPS_INTERPRETATION_CMYK && image.bands() >= 4) {
    // The embedded profile where there is one, else libvips' own CMYK profile.
    return without_profile(image.icc_transform("srgb", VImage::option()
                                                           ->set("embedded", true)
                                                           ->set("input_profile", "cmyk")
                                                           ->set("depth", 8)));
  }
  if (!profile.empty() && image.bands() >= 3 && !icc_profile_is_srgb(profile)) {
    return without_profile(
        image.icc_transform("srgb", VImage::option()->set("embedded", true)->set("depth", 8)));
  }
  VImage out = image;
  if (out.format() != VIPS_FORMAT_UCHAR || out.interpretation() == VIPS_INTERPRETATION_LAB ||
      out.interpretation() == VIPS_INTERPRETATION_LABS || out.interpretation() == VIPS_INTERPRETATION_XYZ) {
    if (out.bands() <= 2) {
      // Tagged GREY16 so that colourspace scales the full 16-bit range, 65535 becoming 255. A bare
      // cast would clip everything above 255 to white.
      if (out.format() == VIPS_FORMAT_USHORT)
        out = out.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16))
                  .colourspace(VIPS_INTERPRETATION_B_W);
      if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR);
    } else {
      out = to_srgb8(out);
    }
  }
  return out;
}

}  // namespace kestrune::imaging
