#include "tools/fileops/batch_convert.h"


#include <cerrno>
#include <exception>

#include "core/error.h"
#include "core/text.h"
#include "generation/imaging/image_bytes.h"
#include "platform/files.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "tools/fileops/circle_edges.h"
#include "tools/fileops/fileops_errors.h"
#include "tools/fileops/new_file.h"

namespace kestrune::tools {

using vips::VImage;

std::string_view format_suffix(std::string_view choice) {
  if (choice == "JPG") return ".jpg";
  if (choice == "PNG") return ".png";
  if (choice == "WEBP") return ".webp";
  if (choice == "BMP") return ".bmp";
  if (choice == "TIFF") return ".tiff";
  return {};
}

namespace {

bool is_rgb_or_grey8(const VImage& image) {
  if (image.format() != VIPS_FORMAT_UCHAR) return false;
  const VipsInterpretation kind = image.interpretation();
  if (image.bands() == 1) return kind == VIPS_INTERPRETATION_B_W || kind == VIPS_INTERPRETATION_MULTIBAND;
  return image.bands() == 3 && (kind == VIPS_INTERPRETATION_sRGB || kind == VIPS_INTERPRETATION_RGB);
}

// The encoded bytes for a suffix, with no metadata. Writers that store what
// they are given get the picture as it is.
std::string encode_for(const VImage& image, const std::string& suffix) {
  if (suffix == ".jpg" || suffix == ".jpeg") {
    if (imaging::has_alpha_band(image)) throw ValueError("JPEG 不能保存透明通道");
    return std::string(imaging::encode_standard_jpeg_bytes(image, 95).view());
  }
  if (suffix == ".png") return imaging::encode_png(image);
  if (suffix == ".webp") return imaging::encode_webp(image, 95, 4);
  if (suffix == ".avif") return imaging::encode_avif(image, 95);
  std::string format = suffix == ".bmp" ? "BMP" : suffix == ".gif" ? "GIF" : "";
  void* data = nullptr;
  std::size_t length = 0;
  if (suffix == ".tif" || suffix == ".tiff") {
    if (vips_tiffsave_buffer(image.get_image(), &data, &length, "strip", TRUE, nullptr) != 0)
      throw vips::VError();
  } else if (!format.empty()) {
    if (vips_magicksave_buffer(image.get_image(), &data, &length, "format", format.c_str(), "strip", TRUE,
                               nullptr) != 0)
      throw vips::VError();
  } else {
    throw ValueError("不支持的输出格式：" + suffix);
  }
  std::string bytes(static_cast<const char*>(data), length);
  g_free(data);
  return bytes;
}

}  // namespace

fs::path convert_batch_file(const fs::path& source, const fs::path& output, const BatchSnapshot& snapshot) {
  if (snapshot.mode == "circle") {
    const imaging::DecodedPicture opened = open_circle_source(source);
    const VImage aligned = circle_to_edges(opened.image);
    const fs::path target = unique_target(output / fs::u8path(source.stem().string() + ".png"));
    save_circle(aligned, target);
    return target;
  }
  const std::string bytes = read_source_bytes(source);
  // Streamed: the rows are decoded as the encoder reads them, never held
  // whole unless the orientation or the format needs it.
  imaging::DecodedPicture picture = imaging::open_image_bytes(bytes);
  VImage working = picture.image;
  // An animated GIF gives its first frame, as RGBA.
  if (picture.format == imaging::ImageFormat::gif) working = imaging::to_rgba8(working);

  std::string suffix;
  if (snapshot.mode == "format") {
    suffix = std::string(format_suffix(snapshot.format_choice));
    if (suffix.empty()) throw ValueError("不支持的输出格式：" + snapshot.format_choice);
  } else {
    suffix = text::lower(name_suffix(source.filename().string()));
    const PixelSize size = resize_target(snapshot.resize, working.width(), working.height());
    working = imaging::resize_exact(working, size.width, size.height);
  }
  if (suffix == ".jpg" && !is_rgb_or_grey8(working)) working = imaging::flatten_on_white(working);
  const std::string encoded = encode_for(working, suffix);
  return write_new_file(encoded, unique_target(output / fs::u8path(source.stem().string() + suffix)), NameTaken::next_free);
}

std::string run_per_file(const std::vector<fs::path>& files, const fs::path& output, const BatchSnapshot& snapshot,
                         const platform::StopEvent& stop, const PerFileReport& report) {
  fs::create_directories(output);
  const bool circle = snapshot.mode == "circle";
  std::size_t done = 0, kept = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (stop.is_set()) break;
    const fs::path& source = files[i];
    const std::string name = source.filename().string();
    try {
      const fs::path target = convert_batch_file(source, output, snapshot);
      ++done;
      if (report.log) report.log("完成：" + name + " → " + target.filename().string());
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (circle) {
        try {
          const fs::path backup = unique_target(output / source.filename());
          if (!platform::copy_no_replace(source, backup)) throw FileExistsError("目标已存在");
          ++kept;
          if (report.log)
            report.log("已输出原图：" + own_text(name) + " → " + own_text(backup.filename().string()) +
                       " · 顶格未完成：" + failure_reason(failure));
        } catch (...) {
          if (report.log)
            report.log("无法输出：" + own_text(name) + "（原文件仍保留在输入目录） · " +
                       failure_reason(std::current_exception()));
        }
      } else if (report.log) {
        report.log(failure_line(name, failure));
      }
    }
    if (report.progress) report.progress(i + 1);
  }
  const std::size_t total = files.size();
  if (circle)
    return "任务结束：调整并保存 " + std::to_string(done) + " 张，原图输出 " + std::to_string(kept) + " 张，未输出 " +
           std::to_string(total - done - kept) + " 张。";
  return "任务结束：成功 " + std::to_string(done) + " 张，未完成 " + std::to_string(total - done) + " 张。";
}

}  // namespace kestrune::tools
