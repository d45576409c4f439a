// The folder fields across entrances: a folder stays with the purpose it was
// chosen for, the main window's own photo and output folders are what the
// settings remember, and the custom-name Desktop fallback never is.
#include <gtest/gtest.h>

#include "workspace/task_page/task_folder_roles.h"

namespace kestrune::workspace {

void PrintTo(const FolderFields& t, std::ostream* os) { *os << "{" << t.input << ", " << t.output << ", " << t.reference << "}"; }

namespace {

const FolderRoles kEditor = main_folder_roles();
const FolderRoles kCustomName = entrance_folder_roles("custom_name_batch", true, false);
const FolderRoles kGarment = entrance_folder_roles("transfer_pipeline", false, true);
const FolderRoles kRemix = entrance_folder_roles("pattern_remix", false, false);

TEST(FolderCarry, EachFolderStaysWithItsPurpose) {
  struct Step {
    const char* what;
    FolderRoles roles;
    FolderTexts typed;     // what the seller leaves in the fields on this page
    FolderTexts expected;  // what the fields show on arriving
  };
  const Step steps[] = {
      {"an ordinary entrance shares the window's folders", kRemix, {"/photos", "/out", "/refs"}, {"", "", ""}},
      {"the custom-name batch keeps none of them", kCustomName, {"/sku", "/Desktop", "/refs"}, {"", "", "/refs"}},
      {"the garment page takes neither SKU pictures nor the Desktop", kGarment, {"/prints", "/out2", "/views"},
       {"", "/out", ""}},
      {"back on the entrance: its photos, the shared output, its references", kRemix, {"/photos", "/out2", "/refs"},
       {"/photos", "/out2", "/refs"}},
      {"the custom-name batch again: its own folders", kCustomName, {"/sku", "/Desktop", "/refs"},
       {"/sku", "/Desktop", "/refs"}},
      {"the garment page again: its own", kGarment, {"/prints", "/out2", "/views"}, {"/prints", "/out2", "/views"}},
  };
  FolderCarry carry;
  FolderTexts fields{"", "", ""};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    fields = carry.enter(step.roles, fields);
    EXPECT_EQ(fields, step.expected);
    fields = step.typed;
  }
  carry.enter(kCustomName, fields);
  fields = {"/sku", "/Desktop", "/refs"};
  ojson settings = ojson::object();
  carry.remember(settings, fields);
  EXPECT_EQ(settings["input_dir"], "/photos");
  EXPECT_EQ(settings["output_dir"], "/out2");
  EXPECT_EQ(settings[std::string(TASK_FOLDERS_KEY)],
            (ojson{{"prints", "/prints"}, {"references", "/refs"}, {"sku_pictures", "/sku"},
                   {"transfer_references", "/views"}}));

  // A new session: the main window loads its two, the carry the others.
  FolderCarry next;
  next.restore(settings);
  EXPECT_EQ(next.enter(kGarment, {"/photos", "/out2", ""}), (FolderTexts{"/prints", "/out2", "/views"}));
  EXPECT_EQ(next.enter(kCustomName, {"/prints", "/out2", "/views"}), (FolderTexts{"/sku", "", "/refs"}));
}

TEST(FolderCarry, DamagedSavedFoldersArePassedOver) {
  for (const ojson& saved : {ojson::array(), ojson{{"task_folders", 3}}, ojson{{"task_folders", {{"prints", 7}}}}}) {
    FolderCarry carry;
    carry.restore(saved);
    EXPECT_EQ(carry.enter(kGarment, {"/photos", "/out", ""}), (FolderTexts{"", "/out", ""})) << saved.dump();
  }
}

}  // namespace
}  // namespace kestrune::workspace
