/*
 * Checks from container structure alone, without decoding a pixel, that a downloaded result is a
 * complete picture. The format sniffed from the leading bytes selects a check that gets the whole
 * buffer; it returns silently on success and throws ImageUnidentified through not_an_image
 * otherwise. PNG and JPEG are walked piece by piece to their end marks, while the other formats
 * get only size and header tests.
 */
#include "imaging/result_verify.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>

#include "imaging/byte_fields.h"
#include "imaging/image_bytes.h"

namespace kestrune {

namespace {

using imaging::ImageFormat;

constexpr std::size_t kSniffBytes = 512;

[[noreturn]] void not_an_image() {
  throw imaging::ImageUnidentified("下载的结果不是完整的图片数据。", {.kinds = kinds_of(Kind::image_unidentified)});
}

using imaging::be16;
using imaging::be32;
using imaging::byte_at;
using imaging::le16;
using imaging::le32;

// libdeflate's CRC folds with carry-less multiplication: several times
// zlib's speed over a result of megabytes, which every result is checked
// through whole.
std::uint32_t crc32_of(std::string_view data) { return libdeflate_crc32(0, data.data(), data.size()); }

void check_png(std::string_view b) {
  std::size_t at = 8;
  bool first = true;
  while (true) {
    if (at + 12 > b.size()) not_an_image();
    const std::uint32_t length = be32(b, at);
    // The test above keeps at + 12 within the buffer, so this subtraction cannot wrap; adding a
    // huge length to at might.
    if (length > b.size() - at - 12) not_an_image();
    const std::string_view type = b.substr(at + 4, 4);
    if (first && (type != "IHDR" || length < 8 || be32(b, at + 8) == 0 || be32(b, at + 12) == 0)) not_an_image();
    first = false;
    // The CRC covers the type and data but not the length field, hence 4 + length bytes from at +
    // 4.
    if (crc32_of(b.substr(at + 4, 4 + length)) != be32(b, at + 8 + length)) not_an_image();
    at += 12 + length;
    if (type == "IEND") return;
  }
}

void check_jpeg(std::string_view b) {
  std::size_t at = 2;
  bool frame = false;
  while (true) {
    while (at < b.size() && byte_at(b, at) == 0xFF && at + 1 < b.size() && byte_at(b, at + 1) == 0xFF) ++at;
    if (at + 4 > b.size() || byte_at(b, at) != 0xFF) not_an_image();
    const std::uint32_t marker = byte_at(b, at + 1);
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (marker == 0xD9) not_an_image();  // an end before any scan
    const std::uint32_t length = be16(b, at + 2);
    // The length counts its own two bytes but not the marker: a length of 16 moves at by 18.
    if (length < 2 || at + 2 + length > b.size()) not_an_image();
    const bool start_of_frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (start_of_frame) {
      // Seven bytes reach just past the height at at + 5 and the width at at + 7.
      if (length < 7 || be16(b, at + 5) == 0 || be16(b, at + 7) == 0) not_an_image();
      frame = true;
    }
    at += 2 + length;
    // Entropy-coded data follows the scan header without a length, so the segment walk must stop
    // here.
    if (marker == 0xDA) break;
  }
  if (!frame) not_an_image();
  // The scan runs until the end-of-image marker; bytes some encoders leave
  // after it do no harm.
  if (b.find("\xFF\xD9", at) == std::string_view::npos) not_an_image();
}

void check_gif(std::string_view b) {
  if (b.size() < 14 || le16(b, 6) == 0 || le16(b, 8) == 0) not_an_image();
}

void check_webp(std::string_view b) {
  // The RIFF size leaves out the first 8 bytes; extra bytes after the declared end are accepted.
  if (b.size() < 20 || static_cast<std::size_t>(le32(b, 4)) + 8 > b.size()) not_an_image();
}

}  // namespace

void verify_result_image_bytes(std::string_view bytes) {
  switch (imaging::sniff_image_format(bytes.substr(0, kSniffBytes))) {
    case ImageFormat::png: return check_png(bytes);
    case ImageFormat::jpeg: return check_jpeg(bytes);
    case ImageFormat::gif: return check_gif(bytes);
    case ImageFormat::webp: return check_webp(bytes);
    case ImageFormat::tiff:
    case ImageFormat::bmp:
    case ImageFormat::avif:
      if (bytes.size() < 32) not_an_image();
      return;
    case ImageFormat::unknown: break;
  }
  not_an_image();
}

}  // namespace kestrune
