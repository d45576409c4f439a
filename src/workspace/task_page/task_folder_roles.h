#pragma once
// What each folder field of the task page holds for the entrance it shows.
// The picture and output fields are the main window's own, shared by every
// entrance whose folders serve the same purpose; an entrance whose folders
// serve another (a custom-name batch's SKU picture search folder and its
// Desktop batch folder, a garment transfer's prints, its four-view
// references) keeps its own folders, so that no start sends one task's
// pictures under another task's purpose. Pure: the workspace holds one and
// applies what it answers.
#include <map>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune::workspace {

// One text per field: the picture folder, the output folder and the task
// reference folder. As FolderRoles it names the purpose each serves for one
// entrance; as FolderTexts it holds the folder texts.
struct FolderFields {
  std::string input;
  std::string output;
  std::string reference;
  bool operator==(const FolderFields&) const = default;
};
using FolderRoles = FolderFields;
using FolderTexts = FolderFields;

// The roles of the main window's own fields (its editor, most entrances).
inline constexpr std::string_view PHOTOS_ROLE = "photos";
inline constexpr std::string_view OUTPUTS_ROLE = "outputs";
inline constexpr std::string_view REFERENCES_ROLE = "references";
// A custom-name batch's output is the Desktop folder its start picks: a
// fallback, never remembered.
inline constexpr std::string_view CUSTOM_NAME_OUTPUTS_ROLE = "custom_name_outputs";

inline FolderRoles main_folder_roles() {
  return {std::string(PHOTOS_ROLE), std::string(OUTPUTS_ROLE), std::string(REFERENCES_ROLE)};
}

// The roles of an entrance's fields.
FolderRoles entrance_folder_roles(std::string_view entrance_id, bool custom_name_batch, bool transfer);

// The settings key under which the folders of the other roles are kept.
inline constexpr std::string_view TASK_FOLDERS_KEY = "task_folders";

class FolderCarry {
 public:
  // The picture and output fields start under the main window's roles; the
  // reference field, which only a task page shows, under none yet.
  FolderCarry() : roles_{std::string(PHOTOS_ROLE), std::string(OUTPUTS_ROLE), {}} {}

  const FolderRoles& roles() const { return roles_; }

  // The fields pass from their roles to `next`: what they hold now is kept
  // under the role it served, and each field whose role changes takes the
  // folder kept for its new role (empty when none). Fields whose role stays
  // keep their text.
  FolderTexts enter(const FolderRoles& next, const FolderTexts& current);

  // The folder kept for `role` given what the fields hold now.
  std::string folder_of(std::string_view role, const FolderTexts& current) const;

  // What the settings remember: `input_dir` and `output_dir` take the main
  // window's own photo and output folders (never another role's, nor the
  // Desktop fallback), and TASK_FOLDERS_KEY the folders of the other roles.
  void remember(ojson& settings, const FolderTexts& current) const;
  // Takes back the other roles' folders from saved settings; a value that is
  // not an object of texts is passed over.
  void restore(const ojson& settings);

 private:
  FolderRoles roles_;
  std::map<std::string, std::string, std::less<>> kept_;
};

}  // namespace kestrune::workspace
