/*
 * Looks up an output folder's latest batch job file, offering both the file this object currently
 * holds and the one remembered in the settings; when none is remembered, a JSON null is passed
 * instead.
 */
#include "batch/provider_jobs/job_files.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"

namespace kestrune {

std::optional<std::filesystem::path> RunControl::latest_batch_job_file(const std::filesystem::path& output_dir) const {
  const ojson& settings = app_.window_settings().settings();
  const auto remembered = settings.find(std::string(batch::LAST_BATCH_JOB_FILE_KEY));
  return batch::latest_batch_job_file(output_dir, current_batch_job_file_,
                                      remembered == settings.end() ? ojson() : *remembered);
}

}  // namespace kestrune
