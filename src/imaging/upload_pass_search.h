#pragma once
// Which pass of the upload ladder is the first whose lowest-quality copy fits
// the byte budget, found from a few of those copies instead of one per pass.
//
// From one pass to the next a picture loses about 28 % of its pixels and its
// lowest-quality copy shrinks with them, a little slower than the pixel count.
// So the first fitting pass is the pass after the last one that does not fit,
// once the pass after that one is known to fit: those two are encoded, and the
// passes before them, each larger than a pass that does not fit, are skipped.
// Which two to encode is guessed from the copies made so far. The pass before
// the first fitting one need not be encoded either where the copies made show
// that it cannot fit, with a wide margin: its copy would have to weigh less
// than photos' copies ever do against the next pass's.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune {

class UploadPassSearch {
 public:
  // `pixels`: the pixel count of every pass, in ladder order (falling).
  UploadPassSearch(std::vector<long long> pixels, std::size_t max_bytes);

  // The lowest-quality copy of `pass` came to `bytes`. `exact`: it is the copy
  // the pass itself makes, which settles whether the pass fits; otherwise it
  // was made from another picture of that size and only guides the guesses.
  void measured(int pass, std::size_t bytes, bool exact);

  struct Probe {
    int pass = 0;
    bool likely_fits = false;  // the guess: this pass is the first that fits
  };
  // The pass to encode next; none once the first fitting pass is known.
  std::optional<Probe> next();

  // Once next() gives none: the first pass that fits, or the pass count when
  // none does.
  int first_fitting() const { return fitting_; }
  // The last pass known not to fit, -1 when none is.
  int last_over() const { return over_; }

 private:
  double predicted(long long pixels) const;
  bool surely_over(int pass) const;

  std::vector<long long> pixels_;
  std::size_t max_bytes_;
  std::vector<std::pair<long long, double>> points_;  // (pixels, bytes) of every copy measured
  int over_ = -1;
  int fitting_;
};

}  // namespace kestrune
