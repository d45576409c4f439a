// The customer-service QR editor: the managed-name rule, the sizes it fits to
// and the card's placement without a display; the dialog's add, replace,
// delete and save sequences under Xvfb with a fake owner and recorded dialogs.
#include "widgets/support_editor.h"

#include <vips/vips8>

#include "images/image_fixtures.h"
#include "support/test_support.h"
#include "tk_fixture.h"
#include "widgets/fitted_photo.h"
#include "widgets/support_hover.h"

namespace kestrune::widgets {
namespace {

namespace fs = std::filesystem;

// Checks the QR editor from its pure helpers up to whole dialog sessions. Path and size rules run
// as plain tests; the rest open a SupportEditor on a fake owner, a temporary managed folder and
// dialogs whose file answers are queued beforehand. Pictures are stored in the folder as soon as
// they are added or replaced, whereas the entries stay in the editor until save() writes them to
// the owner's catalogue and closes the window. That split is why files and entries are checked
// separately.
TEST(ManagedAssetPath, OnlyAPlainNameInTheManagedFolder) {
  EXPECT_EQ(managed_asset_path("/m", "managed/support_1.png"), fs::path("/m/support_1.png"));
  // The part after the prefix has to be a single plain file name: empty names, dot entries,
  // subfolders and backslashes are refused. The prefix itself is required and matched by case, so
  // "Managed/a.png" fails too.
  for (const char* bad : {"managed/", "managed/..", "managed/.", "managed/a/b.png", "managed/..\\x.png", "other/a.png",
                          "/etc/passwd", "support_1.png", "Managed/a.png"})
    EXPECT_THROW(managed_asset_path("/m", bad), Error) << bad;
}

// Both fits enlarge as well as shrink and keep the proportions. In the box of 248, 500 × 1000
// becomes 124 × 248 and 100 × 100 grows to 248 × 248; the editor's box is 280, so 100 × 50 is
// scaled by 2.8 to 280 × 140.
TEST(SupportSizes, FitsAndPlacement) {
  EXPECT_EQ(imaging::fit_inside(500, 1000, SUPPORT_QR_BOX, SUPPORT_QR_BOX), (PixelSize{124, 248}));
  EXPECT_EQ(imaging::fit_inside(100, 100, SUPPORT_QR_BOX, SUPPORT_QR_BOX), (PixelSize{248, 248}));
  EXPECT_EQ(support_editor_fit(100, 50), (PixelSize{280, 140}));
  EXPECT_EQ(support_editor_fit(1000, 2000), (PixelSize{140, 280}));

  // Button x, y and height, then screen size, card size and the expected corner. The card goes 3
  // pixels below the button, 40 + 32 + 3 = 75, and keeps 8 from the right and bottom: 1920 − 274 −
  // 8 = 1638 and 1080 − 330 − 8 = 742. On the 200 × 100 screen both limits are negative, and 0
  // wins.
  struct Case {
    int bx, by, bh, sw, sh, cw, ch;
    CardPosition at;
  };
  const Case cases[] = {
      {100, 40, 32, 1920, 1080, 274, 330, {100, 75}},
      {1800, 40, 32, 1920, 1080, 274, 330, {1638, 75}},    // never right of 1638
      {1700, 1040, 32, 1920, 1080, 274, 330, {1638, 742}},  // above the bottom, over the button
      {0, 0, 32, 200, 100, 274, 330, {0, 0}},              // never past the left or top edge
  };
  for (const auto& c : cases) EXPECT_EQ(support_card_position(c.bx, c.by, c.bh, c.sw, c.sh, c.cw, c.ch), c.at);
}

// The editor's owner reduced to a window path, a badge path and a document. catalog() hands out a
// reference, so what save() writes can be read straight from `document`.
class Owner : public SupportEditorHost {
 public:
  std::string window() override { return ".w"; }
  ojson& catalog() override { return document; }
  std::string saved_badge() override { return ".w.badge"; }
  ojson document = ojson::object();
};

class SupportEditorTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    // A skip raised in the base SetUp() ends only that function, so without this check the code
    // below would run with no display.
    if (IsSkipped()) return;
    eval({"label", ".w.badge", "-text", "已保存"});
    // Just a path at this point; the folder is not created here, and managed_files() allows for
    // its absence.
    managed = dir.path() / "assets" / "managed";
  }
  // The editor holds on to the fixture: the resolver captures `this` and the dialogs are passed by
  // address. An editor therefore has to end before the fixture does, which a local in the test
  // body ensures.
  SupportEditor open() {
    return SupportEditor(
        tk(), owner, managed, [this](const std::string& image) { return managed_asset_path(managed, image); },
        &dialogs);
  }
  // Writes the bytes as they are, so a test can give a file a picture's name and put anything in
  // it.
  fs::path picture(const std::string& name, const std::string& bytes) {
    const fs::path p = dir.path() / name;
    testing::write_file(p, bytes);
    return p;
  }
  // Reads the Tcl variable behind the entry field, which can differ from the name stored in
  // items() until the editor commits it.
  std::string name_field(const SupportEditor& e) { return eval({"set", e.name_variable()}); }
  std::vector<std::string> rows(const SupportEditor& e) { return words({e.listbox(), "get", 0, "end"}); }
  std::string preview_text(const SupportEditor& e) { return eval({e.preview(), "cget", "-text"}); }
  // Measures the Tk image the preview shows, not the file behind it; {0, 0} means that the preview
  // has no image.
  std::pair<int, int> preview_size(const SupportEditor& e) {
    const std::string image = eval({e.preview(), "cget", "-image"});
    if (image.empty()) return {0, 0};
    return {std::stoi(eval({"image", "width", image})), std::stoi(eval({"image", "height", image}))};
  }
  size_t managed_files() {
    // Iterating a folder that does not exist would throw, and a test that stores nothing may never
    // create it.
    if (!fs::exists(managed)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(managed), fs::directory_iterator()));
  }
  std::string wide_png() { return testing::png_of(testing::solid(100, 50, {10, 20, 30})); }

  testing::TempDir dir;
  fs::path managed;
  Owner owner;
  ui::RecordingDialogs dialogs;
};

TEST_F(SupportEditorTest, CataloguesWithoutUsableEntriesOpenEmptyAndSaveAnEmptyList) {
  // No list, a value that is not a list, and a list whose members are unusable: a number, an entry
  // without an image and an entry whose image is blank.
  const ojson documents[] = {
      ojson::object(),
      ojson{{"customer_service", "x"}},
      ojson{{"customer_service", ojson::array({1, ojson{{"name", "a"}}, ojson{{"image", "  "}}})}},
  };
  for (const ojson& doc : documents) {
    owner.document = doc;
    SupportEditor editor = open();
    EXPECT_EQ(eval({"wm", "title", editor.window()}), "客服二维码管理");
    EXPECT_EQ(eval({"wm", "transient", editor.window()}), ".w");
    EXPECT_TRUE(rows(editor).empty());
    EXPECT_FALSE(editor.index());
    EXPECT_EQ(name_field(editor), "");
    EXPECT_EQ(preview_text(editor), "暂未配置二维码");
    // Saving rewrites the key even when nothing usable was found, so the string and the broken
    // entries are replaced by an empty array.
    editor.save();
    EXPECT_EQ(owner.document["customer_service"], ojson::array());
    EXPECT_EQ(eval({".w.badge", "cget", "-text"}), "● 有未保存修改");
    EXPECT_EQ(eval({".w.badge", "cget", "-bg"}), "#45391d");
    EXPECT_EQ(eval({".w.badge", "cget", "-fg"}), "#ffca62");
    EXPECT_EQ(eval({"winfo", "exists", editor.window()}), "0");
  }
  EXPECT_TRUE(dialogs.calls.empty());
}

TEST_F(SupportEditorTest, AddReplaceDeleteAndSave) {
  owner.document = {{"customer_service", ojson::array({ojson{{"id", "k"}, {"name", ""}, {"image", "managed/gone.png"},
                                                             {"extra", 1}}})}};
  SupportEditor editor = open();
  // The row shows the default for an empty name while the field keeps the empty string, so opening
  // the editor does not rename anything.
  EXPECT_EQ(rows(editor), (std::vector<std::string>{"联系客服"}));
  EXPECT_EQ(name_field(editor), "") << "an empty name stays empty in the field";
  EXPECT_EQ(preview_text(editor), "二维码文件不可用，请更换图片");

  // A cancelled chooser changes nothing, not even the typed name.
  eval({"set", editor.name_variable(), "  售前  "});
  dialogs.file_answers = {std::nullopt};
  editor.add();
  EXPECT_EQ(editor.items().size(), 1u);
  EXPECT_EQ(editor.items()[0]["name"], "");

  // Two answers for two calls of add(), used up in this order: the wide picture first, the tall
  // one second.
  dialogs.file_answers = {picture("wide.png", wide_png()),
                          picture("tall.jpg", testing::jpeg_of(testing::solid(1000, 2000, {200, 200, 200})))};
  editor.add();
  ASSERT_EQ(editor.items().size(), 2u);
  EXPECT_EQ(editor.items()[0]["name"], "售前") << "stored trimmed when the add went ahead";
  // The number is the entry count after the add: one entry was there, so this is the second.
  EXPECT_EQ(editor.items()[1]["name"], "客服2");
  EXPECT_EQ(editor.items()[1].begin().key(), "id");
  EXPECT_EQ(editor.items()[1]["id"].get<std::string>().size(), 32u);
  const std::string image = editor.items()[1]["image"];
  // The lengths are "managed/" 8, "support_" 8, an identifier of 32 and ".png" 4, which makes 52.
  EXPECT_TRUE(image.starts_with("managed/support_") && image.ends_with(".png") && image.size() == 8 + 8 + 32 + 4);
  EXPECT_EQ(editor.index(), 1u);
  EXPECT_EQ(preview_size(editor), (std::pair{280, 140}));
  editor.add();
  EXPECT_EQ(preview_size(editor), (std::pair{140, 280}));
  EXPECT_EQ(rows(editor), (std::vector<std::string>{"售前", "客服2", "客服3"}));

  // Replacing keeps the name and the old file.
  dialogs.file_answers = {picture("square.png", testing::png_of(testing::solid(100, 100, {0, 0, 0})))};
  const std::string before = editor.items()[2]["image"];
  editor.replace();
  EXPECT_NE(editor.items()[2]["image"], before);
  EXPECT_EQ(editor.items()[2]["name"], "客服3");
  EXPECT_EQ(preview_size(editor), (std::pair{280, 280}));
  // The wide, tall and square pictures: the replaced one is still on disk. An editor that is
  // cancelled leaves the catalogue pointing at old files, so they have to outlive a replace.
  EXPECT_EQ(managed_files(), 3u);

  // A name of blanks becomes the default once another row is chosen.
  eval({"set", editor.name_variable(), "   "});
  // Changing a listbox selection from a script does not send <<ListboxSelect>>, which is why the
  // event is generated by hand below.
  eval({editor.listbox(), "selection", "clear", 0, "end"});
  eval({editor.listbox(), "selection", "set", 0});
  update();
  eval({"event", "generate", editor.listbox(), "<<ListboxSelect>>"});
  // Leaving row 2 commits its field: the blanks trim to nothing, and the default name is stored
  // instead of an empty one.
  EXPECT_EQ(editor.items()[2]["name"], "联系客服");
  EXPECT_EQ(editor.index(), 0u);
  EXPECT_EQ(name_field(editor), "售前");
  EXPECT_EQ(rows(editor)[2], "客服3") << "rows change only with the next rebuild";

  // Deleting the middle row selects the one that moved up; the last, the one above.
  eval({editor.listbox(), "selection", "clear", 0, "end"});
  eval({editor.listbox(), "selection", "set", 1});
  // Calls the handler directly where the step before went through the event; remove() acts on the
  // current index, so the selection must be taken over first.
  editor.select();
  editor.remove();
  EXPECT_EQ(editor.index(), 1u);
  EXPECT_EQ(rows(editor), (std::vector<std::string>{"售前", "联系客服"}));
  editor.remove();
  EXPECT_EQ(editor.index(), 0u);
  dialogs.file_answers = {picture("again.png", wide_png())};
  editor.add();
  // One entry is left, so the new one is again number 2, whatever names were handed out before.
  EXPECT_EQ(editor.items()[1]["name"], "客服2") << "named by count, not uniquely";
  EXPECT_EQ(managed_files(), 4u) << "files stay after their entries went";

  editor.save();
  const ojson& saved = owner.document["customer_service"];
  ASSERT_EQ(saved.size(), 2u);
  // A field the editor does not know survives the round trip, because entries are edited in place
  // and not rebuilt.
  EXPECT_EQ(saved[0]["extra"], 1);
  EXPECT_EQ(saved[0]["name"], "售前");
  // The document holds its own copy.
  EXPECT_EQ(eval({"winfo", "exists", editor.window()}), "0");
  EXPECT_EQ(editor.items().size(), 2u);
}

TEST_F(SupportEditorTest, ABadPictureIsRefusedAndReplaceWithoutAnEntryAdds) {
  SupportEditor editor = open();
  // The second file is a real PNG cut after 60 bytes. Its signature and header fit in the first
  // 33, so checking the header alone would accept it; the pixels have to be decoded to refuse it.
  dialogs.file_answers = {picture("bad.png", "not a picture"), picture("trunc.png", wide_png().substr(0, 60))};
  editor.add();
  editor.replace();
  // Each attempt records two calls, the chooser and then the error, so the errors are at 1 and 3.
  ASSERT_EQ(dialogs.calls.size(), 4u);
  EXPECT_EQ(dialogs.calls[0].kind, "file");
  EXPECT_EQ(dialogs.calls[0].title, "选择客服二维码");
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(dialogs.calls[i].kind, "error");
    EXPECT_EQ(dialogs.calls[i].title, "图片读取失败");
    EXPECT_EQ(dialogs.calls[i].message, "请选择有效的二维码图片。");
  }
  EXPECT_TRUE(editor.items().empty());
  EXPECT_EQ(managed_files(), 0u);

  dialogs.file_answers = {picture("ok.png", wide_png())};
  // With no entry to change, replace() goes the way of add() and selects the new entry.
  editor.replace();
  EXPECT_EQ(editor.items().size(), 1u);
  EXPECT_EQ(editor.index(), 0u);
  editor.remove();
  EXPECT_FALSE(editor.index());
  EXPECT_EQ(preview_text(editor), "暂未配置二维码");
  editor.cancel();
  EXPECT_FALSE(owner.document.contains("customer_service")) << "cancel leaves the catalogue alone";
  // The file was stored by replace(), and neither remove() nor cancel() takes it back.
  EXPECT_EQ(managed_files(), 1u);
}

TEST_F(SupportEditorTest, StoredPicturesAreUprightOpaqueAndPlain) {
  SupportEditor editor = open();
  dialogs.file_answers = {
      picture("turned.jpg", testing::jpeg_with_orientation(testing::solid(60, 20, {90, 90, 90}), 6)),
      picture("clear.png", testing::png_of(testing::solid(30, 30, {200, 0, 0, 0})))};
  editor.add();
  editor.add();
  ASSERT_EQ(editor.items().size(), 2u);
  const auto stored = [&](size_t i) {
    return managed_asset_path(managed, editor.items()[i]["image"].get<std::string>());
  };
  vips::VImage turned = vips::VImage::new_from_file(stored(0).c_str());
  EXPECT_EQ(turned.width(), 20);
  EXPECT_EQ(turned.height(), 60);
  EXPECT_EQ(turned.bands(), 3);
  EXPECT_FALSE(turned.get_typeof("exif-data"));
  vips::VImage clear = vips::VImage::new_from_file(stored(1).c_str());
  EXPECT_EQ(clear.bands(), 3);
  // Alpha is cut off, not blended: flattening a fully transparent pixel onto black would give 0 0
  // 0 here.
  EXPECT_EQ(clear.getpoint(5, 5), (std::vector<double>{200, 0, 0}));
  for (const auto& entry : fs::directory_iterator(managed))
    EXPECT_TRUE(entry.path().filename().string().starts_with("support_")) << "no temporary is left";
}

TEST_F(SupportEditorTest, InterfacePicturesFitTurnAndRefuseTheHuge) {
  const auto size = [&](const fs::path& file, int box) {
    ui::Photo p = fitted_photo(tk(), file, box, box, Alpha::drop);
    return std::pair{std::stoi(eval({"image", "width", p.name()})), std::stoi(eval({"image", "height", p.name()}))};
  };
  EXPECT_EQ(size(picture("a.png", testing::png_of(testing::solid(500, 1000, {1, 2, 3}))), SUPPORT_QR_BOX),
            (std::pair{124, 248}));
  EXPECT_EQ(size(picture("b.png", testing::png_of(testing::solid(100, 100, {1, 2, 3}))), SUPPORT_QR_BOX),
            (std::pair{248, 248}));
  // The turn comes before the fit: 100 × 50 becomes 50 × 100 and then 124 × 248. Fitting first
  // would give a wide picture.
  EXPECT_EQ(size(picture("c.jpg", testing::jpeg_with_orientation(testing::solid(100, 50, {9, 9, 9}), 6)),
                 SUPPORT_QR_BOX),
            (std::pair{124, 248}));
  // The header claims 20000 × 20000, or 400 million pixels, and the picture has to be refused.
  EXPECT_THROW(fitted_photo(tk(), picture("huge.png", testing::png_claiming(20000, 20000)), 248, 248, Alpha::drop),
               Error);
  // Without its alpha a picture shows the colours stored under the
  // transparency, not black.
  ui::Photo clear = fitted_photo(tk(), picture("clear.png", testing::png_of(testing::solid(60, 60, {200, 0, 0, 0}))),
                                 SUPPORT_QR_BOX, SUPPORT_QR_BOX, Alpha::drop);
  EXPECT_EQ(eval({clear.name(), "get", 100, 100}), "200 0 0");
  EXPECT_EQ(eval({clear.name(), "transparency", "get", 100, 100}), "0");
}

}  // namespace
}  // namespace kestrune::widgets
