#pragma once
// Titles that were paid for, kept on disk until the outputs that hold them are
// written. A title is kept the moment its reply is read, one small file per
// title, written whole and flushed (core/atomic_json.h); a workbook or a copy
// that cannot be written (a full disk, a folder that refuses writes) then
// loses nothing: a later run of the same photos with the same request takes
// the kept title instead of asking the model again. A kept title is dropped
// once every output of its photo stands. The files hold no key.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/json_text.h"

namespace kestrune::titles {

namespace fs = std::filesystem;

struct TitleRunArguments;  // titles/engine/title_run.h

// "KestruneAI/已付费标题" in the per-user roaming folder, beside the image
// road's recovery journals; created (private) on every call.
fs::path kept_titles_root();

class KeptTitles {
 public:
  // The keeper of a run; `root` defaults to kept_titles_root() (made when the
  // first title is kept or looked up).
  explicit KeptTitles(std::optional<fs::path> root = std::nullopt) : root_(std::move(root)) {}

  // What names one title request: the photo's file name and bytes, and what
  // the request asks with (platform, instruction, language, product name, the
  // model's provider, model and address). 64 hexadecimal digits. Reads the
  // photo; a photo that cannot be read throws.
  static std::string request_key(const fs::path& photo, const TitleRunArguments& args);

  // The model's cleaned reply kept under `key`, or nullopt when there is none
  // (or what is there is damaged, names another request, or the folder cannot
  // be made). Never throws.
  std::optional<ojson> find(const std::string& key) const;
  // Keeps `record` (the cleaned reply, before prefix and suffix) under `key`,
  // durably. A failure is raised with a Chinese sentence.
  void keep(const std::string& key, const std::string& file_name, const ojson& record) const;
  // Drops the title kept under `key`; a missing one or a failure is ignored.
  void drop(const std::string& key) const noexcept;

 private:
  fs::path file_of(const std::string& key) const;
  std::optional<fs::path> root_;
};

// The sentence that tells the seller how `kept` paid titles of a run whose
// outputs could not all be written reach them later.
std::string kept_titles_line(std::size_t kept);

}  // namespace kestrune::titles
