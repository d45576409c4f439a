#include "batch/provider_jobs/job_files.h"
#include "mainwindow/product_image_app.h"

namespace kestrune {

std::optional<std::filesystem::path> ProductImageApp::latest_batch_job_file(
    const std::filesystem::path& output_dir) const {
  const auto remembered = settings.find(std::string(batch::LAST_BATCH_JOB_FILE_KEY));
  return batch::latest_batch_job_file(output_dir, current_batch_job_file,
                                      remembered == settings.end() ? ojson() : *remembered);
}

}  // namespace kestrune
