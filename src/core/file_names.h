#pragma once
// Pieces of file names and output paths that every run writes through: a name
// any file system accepts, an output path that overwrites nothing, and one form
// for pixel sizes written as text.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

namespace fs = std::filesystem;

// Turns any text (a product or group name, a photo's base name) into a piece of
// a file name: each run of \ / : * ? " < > | CR LF TAB becomes one "_", spaces,
// dots and underscores are stripped from both ends, and the first `max_len`
// code points are kept (the cut is not stripped again). Never empty: a name
// with nothing left is "product".
std::string safe_name(std::string_view name, size_t max_len = 80);

// Output paths already handed out but perhaps not written yet, as the caller
// formed them, in Unicode lower case. One set per batch; a set shared by
// threads is the caller's to guard.
using ReservedOutputPaths = std::set<std::string>;

// "<stem>_<number><ext>" of a file name: only the last extension moves
// ("a.final.png" gives "a.final_2.png"), and leading dots belong to the stem
// (".hidden" gives ".hidden_2").
std::string numbered_file_name(const std::string& file_name, unsigned long long number);

// The wanted path when nothing exists there and it is not reserved, else the
// first free "<stem>_<n><ext>" in the same folder (n from 2, no upper bound).
// The result's lower-case text is added to `reserved` when one is given. The
// file is not created. A failure of the disk test reaches the caller.
fs::path next_available_output_path(const fs::path& path, ReservedOutputPaths* reserved = nullptr);

// The output names that the live runs of this process have handed out. A run
// that is still stopping may yet save to every name it planned while a newer
// run plans its own, so names are chosen against the reservations of every
// live run, not only the run's own. Thread-safe.
class OutputReservations {
 public:
  // The holder that every run of the process shares.
  static OutputReservations& process();

  // The reservations of one run, given back by release() or when it goes.
  // Used by one thread at a time.
  class Lease {
   public:
    explicit Lease(OutputReservations& holder = process()) : holder_(&holder) {}
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // next_available_output_path of `wanted` against every live reservation
    // and the disk; the chosen path stays reserved for this lease.
    fs::path reserve(const fs::path& wanted);
    // Holds a name fixed earlier as it is, free or not, so that no other run
    // plans it.
    void keep(const fs::path& path);
    void release() noexcept;
    size_t size() const { return keys_.size(); }

   private:
    OutputReservations* holder_;
    std::vector<std::string> keys_;
  };

  // Whether any live lease holds `path` (letter case ignored).
  bool reserved(const fs::path& path) const;

 private:
  mutable std::mutex mutex_;
  ReservedOutputPaths names_;
  // How many leases hold each name (a kept name may be held twice).
  std::unordered_map<std::string, size_t> holders_;
};

// Moves a finished temporary file to its final name without replacing anything:
// `target` when it is free, else, when a name was taken meanwhile, the next
// free one as next_available_output_path chooses it (against `reservations`
// too when given, so a name another live run planned is passed over). Returns
// the path written. A failure of the move is raised as kestrune::Error and
// leaves `temporary` where it was.
fs::path publish_no_replace(const fs::path& temporary, const fs::path& target,
                            OutputReservations::Lease* reservations = nullptr);

// Pixel size text in one form: trimmed, with "X" and "×" turned into "x".
// White space inside stays ("1024 × 1536" gives "1024 x 1536").
std::string normalize_size_text(std::string_view size_text);
std::string normalize_size_text(const std::string& size_text);
std::string normalize_size_text(const char* size_text);
// The same for any value: a string as itself, anything else as its text.
std::string normalize_size_text(const ojson& size_value);

}  // namespace kestrune
