#include "imaging/png_filtered.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "imaging/png_deflate.h"
#include "imaging/png_palette.h"
#include "platform/processors.h"
#include "platform/worker_pool.h"

namespace kestrune::imaging {

namespace {

using vips::VImage;

constexpr std::size_t WINDOW = 32768;
// Fewer rows than this per part cost more in flushes than they gain.
constexpr int MIN_ROWS_PER_PART = 32;

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// One row through one filter into `out`; returns the sum of the filtered
// bytes taken as signed values.
template <int Type>
long filter_with(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t bpp,
                 std::uint8_t* out) {
  long sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = above[i];
    const int c = i >= bpp ? above[i - bpp] : 0;
    int predicted = 0;
    if constexpr (Type == 1) predicted = a;
    if constexpr (Type == 2) predicted = b;
    if constexpr (Type == 3) predicted = (a + b) / 2;
    if constexpr (Type == 4) predicted = paeth(a, b, c);
    const auto value = static_cast<std::uint8_t>(row[i] - predicted);
    out[i] = value;
    sum += value < 128 ? value : 256 - value;
  }
  return sum;
}

// One row filtered by whichever of the five filters gives the smallest sum of
// the filtered bytes taken as signed values (the usual heuristic); `above` is
// a row of zeros for the first row.
void filter_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t bpp,
                std::uint8_t* out, std::vector<std::uint8_t>& trial) {
  trial.resize(length);
  long best = filter_with<0>(row, above, length, bpp, out + 1);
  out[0] = 0;
  auto consider = [&](int type, long sum) {
    if (sum >= best) return;
    best = sum;
    out[0] = static_cast<std::uint8_t>(type);
    std::copy(trial.begin(), trial.end(), out + 1);
  };
  consider(1, filter_with<1>(row, above, length, bpp, trial.data()));
  consider(2, filter_with<2>(row, above, length, bpp, trial.data()));
  // With an alpha band the average filter wins many rows by its sum alone and
  // then deflates worse than Paeth would (measured over transparent cut-outs).
  const bool alpha = bpp == 2 || bpp == 4;
  if (!alpha) consider(3, filter_with<3>(row, above, length, bpp, trial.data()));
  consider(4, filter_with<4>(row, above, length, bpp, trial.data()));
}

// Bytes left unset when made: every one is written before it is read, and
// pages never written are never taken (a zeroed buffer of deflate's bound
// took every page of it, and the zeroing was a pass of its own).
struct UnsetBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  void make(std::size_t length) {
    data.reset(new std::uint8_t[length]);
    size = length;
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(data.get()), size}; }
};

struct Part {
  UnsetBytes filtered;  // rows, each with its filter byte
  UnsetBytes deflated;
  uLong adler = 1;
};

// One of several parts, each continuing the stream of the one before (with
// its last 32 KiB as the dictionary): zlib, with runs alone where they
// suffice (see png_deflate.h), else the strategy for filtered data.
void deflate_part(Part& part, const Part* previous, bool last, int level, bool by_runs) {
  z_stream z{};
  // The largest hash memory: a little smaller output for a little more memory.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, by_runs ? Z_RLE : Z_FILTERED) != Z_OK) throw std::bad_alloc();
  if (previous) {
    const std::size_t n = std::min(WINDOW, previous->filtered.size);
    deflateSetDictionary(&z, previous->filtered.data.get() + previous->filtered.size - n, static_cast<uInt>(n));
  }
  part.deflated.make(deflateBound(&z, static_cast<uLong>(part.filtered.size)) + 16);
  z.next_in = part.filtered.data.get();
  z.avail_in = static_cast<uInt>(part.filtered.size);
  z.next_out = part.deflated.data.get();
  z.avail_out = static_cast<uInt>(part.deflated.size);
  const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool ok = last ? result == Z_STREAM_END : result == Z_OK && z.avail_in == 0;
  part.deflated.size = z.total_out;
  deflateEnd(&z);
  if (!ok) throw std::bad_alloc();
  part.adler = adler32(1, part.filtered.data.get(), static_cast<uInt>(part.filtered.size));
}

}  // namespace

std::string encode_filtered_png(const VImage& image, int compression, int threads) {
  const VImage pixels = image.copy_memory();
  const int width = pixels.width(), height = pixels.height(), bpp = pixels.bands();
  const std::size_t stride = static_cast<std::size_t>(width) * bpp;
  const auto* data = static_cast<const std::uint8_t*>(pixels.data());

  const int processors = threads > 0 ? threads : static_cast<int>(platform::usable_processors());
  const int parts_wanted = std::clamp(processors, 1, std::max(1, height / MIN_ROWS_PER_PART));
  std::vector<Part> parts(static_cast<std::size_t>(parts_wanted));
  auto row_range = [&](std::size_t i) {
    return std::pair<int, int>{static_cast<int>(height * i / parts.size()), static_cast<int>(height * (i + 1) / parts.size())};
  };
  auto run_all = [&](auto&& work) {
    platform::run_parts(static_cast<int>(parts.size()), "png-parts",
                        [&](int i) { work(static_cast<std::size_t>(i)); });
  };
  // Filtering first, everywhere: each part's dictionary is the end of the
  // previous part's filtered rows.
  run_all([&](std::size_t i) {
    const auto [from, to] = row_range(i);
    Part& part = parts[i];
    part.filtered.make(static_cast<std::size_t>(to - from) * (stride + 1));
    std::vector<std::uint8_t> trial;
    const std::vector<std::uint8_t> zeros(stride, 0);
    for (int y = from; y < to; ++y)
      filter_row(data + static_cast<std::size_t>(y) * stride,
                 y > 0 ? data + static_cast<std::size_t>(y - 1) * stride : zeros.data(), stride,
                 static_cast<std::size_t>(bpp), part.filtered.data.get() + static_cast<std::size_t>(y - from) * (stride + 1),
                 trial);
  });
  std::string stream;
  if (parts.size() == 1) {
    stream = zlib_stream(parts[0].filtered.view(), compression);
  } else {
    const bool by_runs = runs_suffice(parts[parts.size() / 2].filtered.view(), compression);
    run_all([&](std::size_t i) {
      deflate_part(parts[i], i > 0 ? &parts[i - 1] : nullptr, i + 1 == parts.size(), compression, by_runs);
    });
    std::size_t length = 2 + 4;
    for (const Part& part : parts) length += part.deflated.size;
    stream.reserve(length);
    stream = "\x78\x9c";
    uLong adler = 1;
    for (const Part& part : parts) {
      stream += part.deflated.view();
      adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(part.filtered.size));
    }
    put32(stream, static_cast<std::uint32_t>(adler));
  }

  static constexpr int COLOUR_TYPE[] = {0, 0, 4, 2, 6};
  constexpr std::size_t IDAT_BYTES = std::size_t{1} << 20;
  std::string png;
  // The signature, the header and end chunks, and each IDAT chunk's 12 bytes.
  png.reserve(8 + 25 + 12 + stream.size() + 12 * (stream.size() / IDAT_BYTES + 1));
  png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(height));
  header += static_cast<char>(8);
  header += static_cast<char>(COLOUR_TYPE[bpp]);
  header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace
  append_png_chunk(png, "IHDR", header);
  for (std::size_t at = 0; at < stream.size(); at += IDAT_BYTES)
    append_png_chunk(png, "IDAT", std::string_view(stream).substr(at, IDAT_BYTES));
  append_png_chunk(png, "IEND", {});
  return png;
}

}  // namespace kestrune::imaging
