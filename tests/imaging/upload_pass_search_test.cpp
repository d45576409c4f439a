#include "imaging/upload_pass_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "imaging/upload_copy.h"

namespace kestrune {
namespace {

// The pixel counts of the upload passes of a picture.
std::vector<long long> pass_pixels(int width, int height) {
  std::vector<long long> pixels;
  for (int edge : upload_pass_edges(std::max(width, height))) {
    const PixelSize size = upload_pass_size(width, height, edge);
    pixels.push_back(static_cast<long long>(size.width) * size.height);
  }
  return pixels;
}

// Lowest-quality copy sizes that fall from pass to pass with an exponent of
// the pixel count that changes along the ladder: `first` at the full size,
// `last` at the smallest pass, and a jump in between when `jump` is set (a
// picture whose fine texture the smaller passes lose all at once).
std::vector<std::size_t> copy_sizes(const std::vector<long long>& pixels, double scale, double first, double last,
                                    bool jump) {
  std::vector<std::size_t> sizes;
  double bytes = scale;
  for (std::size_t pass = 0; pass < pixels.size(); ++pass) {
    if (pass > 0) {
      const double t = pixels.size() > 2 ? static_cast<double>(pass - 1) / static_cast<double>(pixels.size() - 2) : 0;
      double exponent = first + (last - first) * t;
      if (jump && pass == pixels.size() / 2) exponent = 3.0;
      bytes *= std::pow(static_cast<double>(pixels[pass]) / static_cast<double>(pixels[pass - 1]), exponent);
    }
    sizes.push_back(static_cast<std::size_t>(bytes));
  }
  return sizes;
}

// The first pass whose copy fits, as the ladder run pass after pass finds it.
int first_fitting_in_order(const std::vector<std::size_t>& sizes, std::size_t budget) {
  for (std::size_t pass = 0; pass < sizes.size(); ++pass)
    if (sizes[pass] <= budget) return static_cast<int>(pass);
  return static_cast<int>(sizes.size());
}

// Whatever the copies weigh, as long as they fall from pass to pass, and
// whatever the first guess, the search ends at the pass the ladder in order
// ends at: every pass before it was shown not to fit by the pass just before
// it, which was encoded or bounded far over the budget by the copies
// measured, and every probe is one the search did not know.
TEST(UploadPassSearch, EndsAtTheFirstFittingPassOfTheLadderInOrder) {
  const struct {
    const char* name;
    int width, height;
  } pictures[] = {{"24 megapixels", 6000, 4000}, {"portrait", 2448, 3264}, {"small", 1024, 768}, {"thin", 5000, 7}};
  const struct {
    const char* name;
    double first, last;
    bool jump;
  } falls[] = {
      {"as the pixels", 1.0, 1.0},
      {"slower than the pixels", 0.75, 0.85},
      {"faster than the pixels", 1.25, 1.2},
      {"slower at the large passes", 0.7, 1.3},
      {"with a sudden drop", 0.95, 0.95, true},
      {"as outlines on a flat ground", 0.5, 0.5},
  };
  // The estimate at the smallest pass over the pass's own copy: exact, or made
  // from the full picture where the pass resizes from a reduced decode.
  const double estimate_errors[] = {1.0, 0.9, 1.12};
  for (const auto& picture : pictures) {
    const std::vector<long long> pixels = pass_pixels(picture.width, picture.height);
    for (const auto& fall : falls) {
      const std::vector<std::size_t> base = copy_sizes(pixels, 1e6, fall.first, fall.last, fall.jump);
      // Budgets just over and just under every pass's copy, and beyond both ends.
      std::vector<std::size_t> budgets = {base.back() / 2, base.front() * 2};
      for (std::size_t size : base) {
        budgets.push_back(size);
        budgets.push_back(size - 1);
      }
      for (std::size_t budget : budgets) {
        for (double error : estimate_errors) {
          SCOPED_TRACE(::testing::Message() << picture.name << ", " << fall.name << ", budget " << budget
                                            << ", estimate x" << error);
          UploadPassSearch search(pixels, budget);
          const int last = static_cast<int>(pixels.size()) - 1;
          search.measured(last, static_cast<std::size_t>(static_cast<double>(base.back()) * error), error == 1.0);
          std::vector<bool> encoded(pixels.size(), false);
          if (error == 1.0) encoded[static_cast<std::size_t>(last)] = true;
          int probes = 0;
          while (const std::optional<UploadPassSearch::Probe> next = search.next()) {
            ASSERT_GT(next->pass, search.last_over());
            ASSERT_LT(next->pass, search.first_fitting());
            ASSERT_FALSE(encoded[static_cast<std::size_t>(next->pass)]) << "pass " << next->pass << " again";
            encoded[static_cast<std::size_t>(next->pass)] = true;
            search.measured(next->pass, base[static_cast<std::size_t>(next->pass)], true);
            ++probes;
          }
          const int expected = first_fitting_in_order(base, budget);
          EXPECT_EQ(search.first_fitting(), expected);
          if (expected <= last) {
            EXPECT_TRUE(encoded[static_cast<std::size_t>(expected)]) << "the chosen pass was never encoded";
          }
          EXPECT_LE(probes, static_cast<int>(pixels.size()));
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
