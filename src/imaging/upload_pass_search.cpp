#include "imaging/upload_pass_search.h"

#include <algorithm>
#include <cmath>

namespace kestrune {

namespace {

// How JPEG bytes grow with the pixel count of the same picture resized, where
// only one copy is known: a little slower than the pixels, as a smaller copy
// of a photo holds more detail per pixel. Measured over the upload copies of
// photos from 0.2 to 24 megapixels: 0.83 to 1.19 between passes, 0.96 at the
// median. A wrong guess costs an encoding more, never a different pass.
constexpr double BYTES_PER_PIXELS_EXPONENT = 0.95;

// The least exponent a photo's copies show from one pass to the next, with a
// margin: 0.71 was the least measured over the same photos, and up to 0.27
// under the exponent between the pass and the smallest one. A picture of
// outlines on a flat ground falls slower (about as the square root of the
// pixels), which the copies measured show, so the bound follows them down.
constexpr double LEAST_STEP_EXPONENT = 0.6;
constexpr double STEP_EXPONENT_MARGIN = 0.35;
// The copies measured must lie this far apart in pixels to tell an exponent.
constexpr double LEAST_PIXEL_SPAN = 1.5;

}  // namespace

UploadPassSearch::UploadPassSearch(std::vector<long long> pixels, std::size_t max_bytes)
    : pixels_(std::move(pixels)), max_bytes_(max_bytes), fitting_(static_cast<int>(pixels_.size())) {}

void UploadPassSearch::measured(int pass, std::size_t bytes, bool exact) {
  if (pass < 0 || pass >= static_cast<int>(pixels_.size())) return;
  const long long pixels = std::max(1LL, pixels_[static_cast<std::size_t>(pass)]);
  const double size = std::max(1.0, static_cast<double>(bytes));
  auto same = std::find_if(points_.begin(), points_.end(), [pixels](const auto& p) { return p.first == pixels; });
  // The pass's own copy says more than an estimate of the same size.
  if (same == points_.end())
    points_.emplace_back(pixels, size);
  else if (exact)
    same->second = size;
  std::sort(points_.begin(), points_.end());
  if (!exact) return;
  if (bytes <= max_bytes_)
    fitting_ = std::min(fitting_, pass);
  else
    over_ = std::max(over_, pass);
}

double UploadPassSearch::predicted(long long pixels) const {
  const double p = static_cast<double>(std::max(1LL, pixels));
  // Between two copies measured: along the line through them in log-log terms.
  const auto above = std::lower_bound(points_.begin(), points_.end(), std::pair<long long, double>{pixels, 0.0});
  if (above != points_.end() && above->first == pixels) return above->second;
  if (above != points_.begin() && above != points_.end()) {
    const auto below = std::prev(above);
    const double t = std::log(p / static_cast<double>(below->first)) /
                     std::log(static_cast<double>(above->first) / static_cast<double>(below->first));
    return below->second * std::pow(above->second / below->second, t);
  }
  const auto& nearest = above == points_.end() ? points_.back() : *above;
  return nearest.second * std::pow(p / static_cast<double>(nearest.first), BYTES_PER_PIXELS_EXPONENT);
}

// Whether `pass`, the pass before the first known to fit, must be over the
// budget by the copies measured.
bool UploadPassSearch::surely_over(int pass) const {
  const long long fit_pixels = pixels_[static_cast<std::size_t>(fitting_)];
  const auto fit = std::find_if(points_.begin(), points_.end(), [&](const auto& p) { return p.first == fit_pixels; });
  const auto& fewest = points_.front();
  if (fit == points_.end() || static_cast<double>(fewest.first) * LEAST_PIXEL_SPAN > static_cast<double>(fit_pixels))
    return false;
  const double measured_exponent = std::log(fit->second / fewest.second) /
                                   std::log(static_cast<double>(fit_pixels) / static_cast<double>(fewest.first));
  const double exponent = std::min(LEAST_STEP_EXPONENT, measured_exponent - STEP_EXPONENT_MARGIN);
  if (exponent <= 0) return false;
  const double ratio = static_cast<double>(pixels_[static_cast<std::size_t>(pass)]) / static_cast<double>(fit_pixels);
  return fit->second * std::pow(ratio, exponent) > static_cast<double>(max_bytes_);
}

std::optional<UploadPassSearch::Probe> UploadPassSearch::next() {
  if (fitting_ == over_ + 1) return std::nullopt;
  // Nothing measured yet: the passes in ladder order.
  if (points_.empty()) return Probe{over_ + 1, false};
  int guess = fitting_;  // the first pass guessed to fit
  for (int pass = over_ + 1; pass < fitting_; ++pass) {
    if (predicted(pixels_[static_cast<std::size_t>(pass)]) <= static_cast<double>(max_bytes_)) {
      guess = pass;
      break;
    }
  }
  // The guess is encoded first; once it is known to fit, the pass before it.
  if (guess < fitting_) return Probe{guess, true};
  if (fitting_ < static_cast<int>(pixels_.size()) && surely_over(fitting_ - 1)) {
    over_ = fitting_ - 1;
    return std::nullopt;
  }
  return Probe{fitting_ - 1, false};
}

}  // namespace kestrune
