#include "imaging/png_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace kestrune::imaging {

namespace {

constexpr std::size_t SAMPLE = 256 * 1024;
// libdeflate's levels above zlib's: its level 9 finds the long repeats of
// graphics and palettes that zlib's level 6 misses (a fifth smaller there),
// still faster than zlib.
constexpr int SEARCH_LEVELS_ABOVE = 3;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

std::string searched(std::string_view data, int level) {
  const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(std::min(12, level + SEARCH_LEVELS_ABOVE)));
  if (!compressor) throw std::bad_alloc();
  std::string out(libdeflate_zlib_compress_bound(compressor.get(), data.size()), '\0');
  const std::size_t length =
      libdeflate_zlib_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  if (length == 0) throw std::bad_alloc();
  out.resize(length);
  return out;
}

// zlib over the whole of `data`, with `strategy`.
std::string by_zlib(std::string_view data, int level, int strategy) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, strategy) != Z_OK) throw std::bad_alloc();
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw std::bad_alloc();
  return out;
}

enum class Way { runs, search, filtered };

std::string deflated(std::string_view data, int level, Way way) {
  switch (way) {
    case Way::runs: return by_zlib(data, level, Z_RLE);
    case Way::search: return searched(data, level);
    case Way::filtered: break;
  }
  return by_zlib(data, level, Z_FILTERED);
}

// The way that leaves `sample` smallest, runs first where ways tie, then the
// search, then zlib's filtered strategy.
Way smallest_way(std::string_view sample, int level) {
  Way best = Way::runs;
  std::size_t least = deflated(sample, level, Way::runs).size();
  for (const Way way : {Way::search, Way::filtered}) {
    const std::size_t size = deflated(sample, level, way).size();
    if (size < least) {
      least = size;
      best = way;
    }
  }
  return best;
}

std::string_view middle_of(std::string_view data) {
  return data.size() <= SAMPLE ? data : data.substr(data.size() / 2 - SAMPLE / 2, SAMPLE);
}

}  // namespace

bool runs_suffice(std::string_view data, int level) { return smallest_way(middle_of(data), level) == Way::runs; }

std::string zlib_stream(std::string_view data, int level) {
  // A slice tells a photo, where runs are as small as any way; of the rest,
  // whose repeats a slice judges badly, the smaller of the two searches is
  // kept, both quick on data that repeats.
  const bool small = data.size() <= 2 * SAMPLE;
  std::string best;
  if (small || runs_suffice(data, level)) {
    best = deflated(data, level, Way::runs);
    if (!small) return best;
  }
  for (const Way way : {Way::search, Way::filtered}) {
    std::string other = deflated(data, level, way);
    if (best.empty() || other.size() < best.size()) best = std::move(other);
  }
  return best;
}

}  // namespace kestrune::imaging
