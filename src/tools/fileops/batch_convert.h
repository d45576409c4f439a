#pragma once
// The per-file work of the tools that convert pictures: each source is
// opened, turned upright, converted and resized (or aligned), and written under
// a free name in the output folder. A file that fails is reported and the run
// goes on; in the circle task its own bytes are copied out instead.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/threads.h"
#include "tools/batch_report.h"
#include "tools/fileops/batch_files.h"
#include "tools/fileops/new_file.h"

namespace kestrune::tools {

// The file format an output is written in.
enum class OutputFormat { same_as_source, jpg, png, webp, bmp, tiff };

// The format a form's choice names ("JPG", "PNG", "WEBP", "BMP" or "TIFF");
// nullopt for any other text.
std::optional<OutputFormat> output_format_named(std::string_view choice);
// The suffix its outputs get (".jpg" for jpg); empty for same_as_source.
std::string_view output_suffix(OutputFormat format);

// What every file of a run becomes, built by the tool's record from its form
// at the press, so that a card opened or a format chosen while it runs changes
// nothing of it. Whatever a tool asks is said here, not in its name.
struct Conversion {
  // same_as_source: the source's own suffix, in lower case.
  OutputFormat format = OutputFormat::same_as_source;
  // The rule of the new size; none: the size of the source.
  std::optional<ResizeSettings> size;
  // The round subject aligned to the edges and written as PNG (format and
  // size are not read); a file that cannot be is copied out as it is.
  bool circle = false;
};

// One file's output, made but not yet written: its bytes, the name it asks
// for in the output folder, and what becomes of that name when it is taken.
struct BatchOutput {
  std::string bytes;
  fs::path wanted;
  NameTaken taken = NameTaken::next_free;
};

// Opens, converts and encodes one source file, writing nothing. With
// `whole_machine` false the work stays on the calling thread (for a pool that
// keeps every processor busy). Every failure is thrown.
BatchOutput make_batch_output(const fs::path& source, const fs::path& output, const Conversion& conversion,
                              bool whole_machine = true);

// Writes `made` under the first free name from its wanted one and returns the
// path written; nothing is left under a final name by a failed write.
fs::path publish_batch_output(const BatchOutput& made);

// Handles one source file and returns the path written. Every failure is
// thrown; nothing is left under a final name by a failed write, and the
// written file carries no metadata.
fs::path convert_batch_file(const fs::path& source, const fs::path& output, const Conversion& conversion);

// Creates `output` and handles `files` until `stop` is set; counts each file
// in the report's tally and returns the end line made from it. The files are made on `workers` threads (0: one
// per processor) in the order given, as many at once as a budget of bytes in
// flight allows; each is published, logged and counted in that same order, so
// names, lines and progress are those of one file after another. Stop starts
// no further file; those under way are finished and published. A failure to
// create the output folder is thrown before any file is touched.
std::string run_per_file(const std::vector<fs::path>& files, const fs::path& output, const Conversion& conversion,
                         const platform::StopEvent& stop, const BatchReport& report, unsigned workers = 0);

}  // namespace kestrune::tools
