/*
 * Hashes a run's settings and its resolved folders into the key under which the run's record is
 * found again.
 */
#include "generation/video/video_run_record.h"

#include <system_error>

#include "core/sha256_stream.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

fs::path video_run_resolved(const fs::path& folder) {
  std::error_code ec;
  // Also accepts a folder that does not exist yet; on an error the path is only tidied as text.
  fs::path out = fs::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : out;
}

}  // namespace

std::string video_run_key(const VideoTaskKeyInput& values, const std::optional<fs::path>& input_dir,
                          const fs::path& output_dir) {
  // One JSON array, so no two different inputs can write the same text.
  const ojson fields = ojson::array({"video_run", video_task_key(values), input_dir ? video_run_resolved(*input_dir).string() : "",
                                     video_run_resolved(output_dir).string()});
  Sha256Stream digest;
  // Invalid UTF-8, possible in a folder name, is replaced; the default handler would throw.
  digest.update(fields.dump(-1, ' ', false, ojson::error_handler_t::replace));
  return digest.hex_digest();
}

}  // namespace kestrune
