// Opening templates from the page under Xvfb: the package check, the pending
// and download pages against the loopback template service, the two imports
// and a custom template's cover, ending in the fake template host.
#include <fstream>
#include <sstream>

#include "fakes/template_host/fake_host_program.h"
#include "images/image_fixtures.h"
#include "mockup_core/mockup_products.h"
#include "mockups/browser_refresh.h"
#include "mockup_core/package_fixtures.h"
#include "mockups/browser_fixture.h"
#include "mockups/host_events.h"
#include "mockups/template_opening.h"
#include "support/raw_zip.h"
#include "ui/dialogs.h"

namespace kestrune::mockups {
namespace {

using kestrune::testing::RawZipEntry;
using kestrune::testing::PackageFault;

class TemplateOpeningPageTest : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    if (IsSkipped()) return;
    program_ = tmp_ / "program";
    kestrune::testing::install_fake_template_host(program_, KESTRUNE_FAKE_TEMPLATE_HOST, KESTRUNE_KEEPER);
    root_ = cache_root();
    write_entrance("round_tablecloth");
    catalog::CatalogHooks hooks;
    hooks.entrance_config = [](const ojson& document) { return entrance_config(document); };
    catalogue_ = std::make_shared<catalog::EntryCatalog>(paths_, hooks);
  }
  // The entrance catalogue's one mockup entrance, naming `template_id`.
  void write_entrance(const std::string& template_id) {
    fs::create_directories(paths_.external_catalog_file.parent_path());
    kestrune::testing::write_file(
        paths_.external_catalog_file,
        ojson{{"mockup_entrances", ojson::array({{{"id", "cloth_entry"}, {"group", "圆桌布"}, {"title", "圆桌布模版1"},
                                                  {"template_id", template_id}}})}}
            .dump());
  }
  MockupBrowser& make_page() { return make(host_services(dialogs_, program_, [] { return 1000.0; })); }

  // A published template whose package the service serves; its host stays.
  ojson publish(const std::string& id, const std::string& payload, long long version = 1,
                const std::string& group = "T恤") {
    package_[id] = fixtures::package_bytes(id, version, payload);
    ojson item = service_.serve_package(id + ".zip", package_[id], id, version);
    item["title"] = id + " 模板";
    item["group"] = group;
    item["fake_host"] = ojson::array({{{"hang", true}}});
    catalogue_items_.push_back(item);
    service_.set_catalog(catalogue_items_);
    return item;
  }
  fs::path installed(const ojson& item) { return package_path(root_, item); }

  // Runs idle timers (an automatic download, the host's start) until the
  // host runs or `stop` holds.
  template <class Stop>
  bool run_until_host(Stop stop) {
    return run_start_timers([&] { return static_cast<bool>(browser_->host_process()) || stop(); });
  }
  bool run_until_host() {
    return run_until_host([] { return false; });
  }
  // The package the host was handed, once it has read its launch line.
  std::string launched_package() {
    std::string line;
    pump([&] {
      std::ifstream in(root_ / "fake_host_launches.bin", std::ios::binary);
      std::getline(in, line);
      return !line.empty();
    });
    return line.empty() ? std::string() : ojson::parse(line)["package"].get<std::string>();
  }
  void close_host() {
    dialogs_.yes_no_answers.push_back(true);
    browser_->back();
    fs::remove(root_ / "fake_host_launches.bin");
  }
  // Presses a page's button whatever its state, as a second click would.
  void press(const std::string& button) { tk_->eval_script(tk_->eval({button, "cget", "-command"})); }
  std::string label_text() { return tk_->eval({browser_->page_label(), "cget", "-text"}); }
  std::string button_state() { return tk_->eval({browser_->page_button(), "cget", "-state"}); }
  // The root's files, without what the host writes.
  std::map<std::string, std::string> folder() {
    auto files = fixtures::snapshot(root_);
    for (auto it = files.begin(); it != files.end();)
      it = it->first.rfind("fake_host", 0) == 0 || it->first == "theme.txt" ? files.erase(it) : ++it;
    return files;
  }
  fs::path picked(const std::string& name, const std::string& bytes) {
    const fs::path file = tmp_ / "picked" / fs::u8path(name);
    fs::create_directories(file.parent_path());
    kestrune::testing::write_file(file, bytes);
    return file;
  }
  // A page that fetched the catalogue once, gone again.
  void close_page_after_a_refresh() {
    make_page();
    refresh_now();
    tk_->eval({"destroy", browser_->path()});
    browser_.reset();
  }
  // A custom template package imported through the page; its bytes.
  std::string import_mine() {
    const std::string ready = kestrune::testing::raw_zip(
        fixtures::package_entries(fixtures::manifest_for("mine", 1, "my payload").dump(), "my payload",
                                  kestrune::testing::jpeg_of(kestrune::testing::photo(64, 48))));
    dialogs_.file_answers.push_back(picked("我的包.zip", ready));
    browser_->import_personal();
    EXPECT_TRUE(pump([&] { return !browser_->personal_importing(); }));
    EXPECT_EQ(titles(), (std::vector<std::string>{"我的包"})) << browser_->status();
    return ready;
  }
  // A click on a tile once it is on screen.
  void click(size_t tile) {
    ASSERT_TRUE(pump([&] { return tk_->eval({"winfo", "ismapped", browser_->tiles().at(tile)}) == "1"; }));
    tk_->eval({"event", "generate", browser_->tiles()[tile], "<Button-1>"});
  }
  size_t dialog_count(const std::string& kind) {
    size_t n = 0;
    for (const auto& c : dialogs_.calls) n += c.kind == kind ? 1 : 0;
    return n;
  }

  fs::path program_, root_;
  ui::RecordingDialogs dialogs_;
  std::map<std::string, std::string> package_;
  std::vector<ojson> catalogue_items_;
};

TEST_F(TemplateOpeningPageTest, AnInstalledPackageLaunchesAStaleOneIsDownloadedOnceWithRisingProgress) {
  const ojson shirt = publish("shirt", "payload of the shirt");
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const ojson mug = publish("mug", big);
  // Half the package, a pause, then the rest: the page shows a percentage
  // between the two however fast the machine takes the bytes in.
  service_.set_fault("mug.zip", PackageFault::stall);
  service_.set_stall(std::chrono::milliseconds(300));
  kestrune::testing::write_file(installed(shirt), package_["shirt"]);
  kestrune::testing::write_file(installed(mug), "an older package");
  MockupBrowser& b = make_page();
  refresh_now();
  b.enter_group("T恤");
  ASSERT_TRUE(pump([&] { return tk_->eval({"winfo", "ismapped", b.tiles()[tile_titled("shirt 模板")]}) == "1"; }));

  // A click checks the package off the Tk thread; a second click meanwhile does nothing.
  tk_->eval({"event", "generate", b.tiles()[tile_titled("shirt 模板")], "<Button-1>"});
  EXPECT_TRUE(b.opening());
  EXPECT_EQ(b.status(), STATUS_CHECKING);
  b.open_template(mug);
  EXPECT_TRUE(b.host_frame().empty());
  ASSERT_TRUE(run_until_host());
  EXPECT_FALSE(b.opening());
  EXPECT_EQ(launched_package(), installed(shirt).string());
  EXPECT_EQ(service_.package_requests(), 0);
  close_host();

  // A stale package: the download page waits for its button.
  b.open_template(mug);
  ASSERT_TRUE(pump([&] { return !b.opening(); }));
  ASSERT_FALSE(b.page_label().empty());
  EXPECT_EQ(b.host_frame(), tk_->eval({"winfo", "parent", b.page_label()}));
  EXPECT_EQ(label_text(), PAGE_NEEDS_DOWNLOAD);
  EXPECT_EQ(tk_->eval({b.page_label(), "cget", "-wraplength"}), "460");
  EXPECT_EQ(tk_->eval({b.page_button(), "cget", "-text"}), PAGE_DOWNLOAD_BUTTON);
  EXPECT_EQ(tk_->eval({b.page_import_button(), "cget", "-text"}), PAGE_IMPORT_BUTTON);
  EXPECT_EQ(tk_->eval({b.heading(), "cget", "-text"}), "mug 模板");
  EXPECT_EQ(b.status(), "");
  EXPECT_EQ(tk_->eval({"winfo", "manager", b.canvas()}), "");
  pump([] { return false; }, 10);
  EXPECT_EQ(service_.package_requests(), 0);

  press(b.page_button());
  press(b.page_button());
  EXPECT_TRUE(b.transferring());
  EXPECT_EQ(button_state(), "disabled");
  std::vector<int> seen;
  ASSERT_TRUE(run_until_host([&] {
    if (!b.page_label().empty()) {
      const std::string text = label_text();
      if (text.rfind("正在下载模板 ", 0) == 0) {
        const int percent = std::stoi(text.substr(std::string("正在下载模板 ").size()));
        if (seen.empty() || seen.back() != percent) seen.push_back(percent);
      }
    }
    return false;
  }));
  EXPECT_EQ(service_.package_requests(), 1);
  EXPECT_FALSE(b.transferring());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LE(seen.back(), 100);
  EXPECT_EQ(kestrune::testing::read_file(installed(mug)), package_["mug"]);
  EXPECT_EQ(launched_package(), installed(mug).string());
  EXPECT_EQ(b.host_frame().find(".area.page"), std::string::npos);
}

TEST_F(TemplateOpeningPageTest, BrokenDownloadsLeaveTheFolderAsItWasAndASecondTrySucceeds) {
  const ojson mug = publish("mug", std::string(200000, 'm'));
  kestrune::testing::write_file(installed(mug), "an older package");
  MockupBrowser& b = make_page();
  const auto before = folder();
  struct Case {
    PackageFault fault;
    const char* message;
  };
  const std::vector<Case> cases = {
      {PackageFault::truncate, DOWNLOAD_FAILED},
      {PackageFault::longer_length, DOWNLOAD_FAILED},
      {PackageFault::shorter_length, MSG_DOWNLOAD_DIGEST},
      {PackageFault::reset_mid_body, DOWNLOAD_FAILED},
      {PackageFault::status_500, DOWNLOAD_FAILED},
  };
  b.open_template(mug);
  ASSERT_TRUE(pump([&] { return !b.opening(); }));
  for (const Case& c : cases) {
    service_.set_fault("mug.zip", c.fault);
    press(b.page_button());
    ASSERT_TRUE(pump([&] { return !b.transferring(); }));
    EXPECT_EQ(label_text(), c.message) << static_cast<int>(c.fault);
    EXPECT_EQ(button_state(), "normal");
    EXPECT_EQ(folder(), before) << static_cast<int>(c.fault);
    EXPECT_FALSE(b.host_process());
  }
  // An item that lies about its size.
  ojson lying = mug;
  lying["size"] = mug["size"].get<long long>() - 1;
  service_.set_fault("mug.zip", PackageFault::none);
  b.back();
  b.open_template(lying);
  ASSERT_TRUE(pump([&] { return !b.opening(); }));
  press(b.page_button());
  ASSERT_TRUE(pump([&] { return !b.transferring(); }));
  EXPECT_EQ(label_text(), MSG_DOWNLOAD_SIZE);
  EXPECT_EQ(folder(), before);

  press(b.page_button());
  ASSERT_TRUE(pump([&] { return !b.transferring(); }));
  EXPECT_EQ(label_text(), MSG_DOWNLOAD_SIZE);
  b.back();
  b.open_template(mug);
  ASSERT_TRUE(pump([&] { return !b.opening(); }));
  press(b.page_button());
  ASSERT_TRUE(run_until_host());
  EXPECT_EQ(kestrune::testing::read_file(installed(mug)), package_["mug"]);
  EXPECT_TRUE(dialogs_.calls.empty());
}

// The package read time-out is 45 s of silence: this waits it out once.
TEST_F(TemplateOpeningPageTest, AStalledDownloadTimesOutWithTheNetworkMessage) {
  const ojson mug = publish("mug", std::string(200000, 'm'));
  service_.set_stall(std::chrono::seconds(90));
  service_.set_fault("mug.zip", PackageFault::stall);
  MockupBrowser& b = make_page();
  const auto before = folder();
  b.open_template(mug);
  ASSERT_TRUE(pump([&] { return !b.opening(); }));
  press(b.page_button());
  ASSERT_TRUE(pump([&] { return !b.transferring(); }));
  EXPECT_EQ(label_text(), DOWNLOAD_FAILED);
  EXPECT_EQ(folder(), before);
}

TEST_F(TemplateOpeningPageTest, ThePendingPagesRetryDownloadsTheTemplateOncePublished) {
  MockupBrowser& b = make_page();
  refresh_now();
  b.enter_group(BUILTIN_GROUP);
  const ojson entrance = b.tile_item(tile_titled("圆桌布模版1"));
  ASSERT_TRUE(entrance.value("pending", false));
  b.open_template(entrance);
  EXPECT_FALSE(b.opening());
  EXPECT_EQ(label_text(), PAGE_NEEDS_DOWNLOAD);
  EXPECT_EQ(tk_->eval({b.page_label(), "cget", "-wraplength"}), "0");
  // The page's surfaces follow the look.
  EXPECT_EQ(tk_->eval({b.page_label(), "cget", "-background"}), "#1b1b1b");
  theme_ = "light";
  workspace_bg_ = "#ececec";
  b.watch_theme();
  EXPECT_EQ(tk_->eval({b.page_label(), "cget", "-background"}), "#ececec");
  EXPECT_EQ(tk_->eval({b.host_frame(), "cget", "-background"}), "#ececec");
  EXPECT_EQ(tk_->eval({b.page_label(), "cget", "-foreground"}), "#eeeeee");

  // Not published yet, then the service down: the same sentence.
  for (int status : {200, 500}) {
    if (status == 500) service_.set_catalog_reply(500, "{}");
    press(b.page_button());
    EXPECT_EQ(label_text(), PAGE_FETCHING);
    EXPECT_EQ(button_state(), "disabled");
    ASSERT_TRUE(pump([&] { return label_text() != PAGE_FETCHING; }));
    EXPECT_EQ(label_text(), PAGE_UNPUBLISHED);
    EXPECT_EQ(button_state(), "normal");
  }
  EXPECT_TRUE(b.items().empty());

  // Published under a new template id that the entrance catalogue, changed
  // meanwhile, names now: the retry reloads it.
  const ojson cloth = publish("cloth_2026", "the cloth", 3, BUILTIN_GROUP);
  write_entrance("cloth_2026");
  press(b.page_button());
  ASSERT_TRUE(run_until_host());
  EXPECT_EQ(b.items().size(), 1u);
  EXPECT_EQ(service_.package_requests(), 1);
  EXPECT_EQ(launched_package(), installed(cloth).string());
  EXPECT_EQ(kestrune::testing::read_file(installed(cloth)), package_["cloth_2026"]);
}

TEST_F(TemplateOpeningPageTest, ALocalImportInstallsOnlyAMatchingPackageAndOpensIt) {
  const ojson shirt = publish("shirt", "payload of the shirt", 2);
  const ojson mug = publish("mug", "payload of the mug");
  MockupBrowser& b = make_page();
  const std::string manifest = fixtures::manifest_for("shirt", 2, "payload of the shirt").dump();
  auto entries = [&] { return fixtures::package_entries(manifest, "payload of the shirt"); };
  auto replaced = [&](size_t index, RawZipEntry entry) {
    auto e = entries();
    e[index] = std::move(entry);
    return kestrune::testing::raw_zip(e);
  };
  auto plus = [&](RawZipEntry entry) {
    auto e = entries();
    e.push_back(std::move(entry));
    return kestrune::testing::raw_zip(e);
  };
  // From a download page of the shirt: the page's record is handed on.
  b.open_template(shirt);
  ASSERT_TRUE(pump([&] { return !b.opening(); }));
  const std::string page = b.host_frame();
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another version", fixtures::package_bytes("shirt", 1, "payload of the shirt"), IMPORT_NOT_PUBLISHED},
      {"another entrance", package_["mug"], IMPORT_OTHER_ENTRANCE},
      {"not a zip", "just some text", IMPORT_FAILED},
      {"traversal", replaced(1, {.name = "../template.xwtemplate", .data = "x"}), MSG_NOT_A_PACKAGE},
      {"absolute name", replaced(1, {.name = "/template.xwtemplate", .data = "x"}), MSG_NOT_A_PACKAGE},
      {"link", replaced(2, kestrune::testing::raw_zip_link("preview.jpg", "/etc/passwd")), MSG_NOT_A_PACKAGE},
      {"duplicate name", plus({.name = "manifest.json", .data = manifest}), MSG_NOT_A_PACKAGE},
      {"bomb", replaced(2, {.name = "preview.jpg", .data = std::string(20 << 20, '\0'), .deflate = true,
                            .declared_size = 1000}),
       IMPORT_FAILED},
      {"published file differs",
       kestrune::testing::raw_zip(fixtures::package_entries(manifest, "payload of the shirt", "another preview")),
       MSG_IMPORT_NOT_PUBLISHED},
  };
  const auto before = folder();
  for (const Case& c : cases) {
    dialogs_.calls.clear();
    dialogs_.file_answers.push_back(picked("客服.zip", c.bytes));
    press(b.page_import_button());
    EXPECT_TRUE(b.importing());
    EXPECT_EQ(b.status(), STATUS_IMPORTING);
    ASSERT_TRUE(pump([&] { return !b.importing(); }));
    ASSERT_EQ(dialogs_.calls.size(), 2u) << c.what;
    EXPECT_EQ(dialogs_.calls[0].title, IMPORT_CHOOSER_TITLE);
    EXPECT_EQ(dialogs_.calls[1].kind, "error");
    EXPECT_EQ(dialogs_.calls[1].title, IMPORT_FAILED_TITLE);
    EXPECT_EQ(dialogs_.calls[1].message, c.message) << c.what;
    EXPECT_EQ(b.status(), c.message) << c.what;
    EXPECT_EQ(folder(), before) << c.what;
    EXPECT_EQ(b.host_frame(), page) << c.what;
  }
  // A cancelled chooser changes nothing.
  dialogs_.calls.clear();
  press(b.page_import_button());
  EXPECT_FALSE(b.importing());
  EXPECT_EQ(b.status(), cases.back().message);

  // The shirt's own package: installed and opened in place of the page.
  b.back();
  b.enter_group("圆桌布");
  dialogs_.file_answers.push_back(picked("客服.zip", package_["shirt"]));
  b.import_local(shirt);
  // A second import and a download wait for this one.
  b.import_local();
  EXPECT_EQ(dialog_count("file"), 2u);
  ASSERT_TRUE(run_until_host());
  EXPECT_EQ(kestrune::testing::read_file(installed(shirt)), package_["shirt"]);
  EXPECT_EQ(launched_package(), installed(shirt).string());
  EXPECT_EQ(b.group(), std::optional<std::string>("T恤"));
  EXPECT_EQ(b.items().size(), 2u);
  EXPECT_EQ(service_.package_requests(), 0);

  // While the host runs, the header's import only says so.
  dialogs_.calls.clear();
  tk_->eval({b.buttons()[1], "invoke"});
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].kind, "info");
  EXPECT_EQ(dialogs_.calls[0].message, IMPORT_HOST_RUNNING);
  (void)mug;
}

TEST_F(TemplateOpeningPageTest, ThePendingPagesImportTakesAnyPublishedTemplate) {
  const ojson mug = publish("mug", "payload of the mug");
  MockupBrowser& b = make_page();
  b.enter_group(BUILTIN_GROUP);
  b.open_template(b.tile_item(tile_titled("圆桌布模版1")));
  ASSERT_FALSE(b.page_import_button().empty());
  dialogs_.file_answers.push_back(picked("mug.zip", package_["mug"]));
  press(b.page_import_button());
  ASSERT_TRUE(run_until_host());
  EXPECT_EQ(launched_package(), installed(mug).string());
  EXPECT_EQ(b.group(), std::optional<std::string>("T恤"));
}

TEST_F(TemplateOpeningPageTest, ADownloadAndALocalImportExcludeEachOther) {
  const ojson mug = publish("mug", std::string(200000, 'm'));
  service_.set_stall(std::chrono::seconds(90));
  service_.set_fault("mug.zip", PackageFault::stall);
  MockupBrowser& b = make_page();
  b.open_template(mug);
  ASSERT_TRUE(pump([&] { return !b.opening(); }));
  // An import under way (its ending is applied only when the queue drains).
  dialogs_.file_answers.push_back(picked("x.zip", "not a package"));
  b.import_local();
  ASSERT_TRUE(b.importing());
  press(b.page_button());
  EXPECT_FALSE(b.transferring());
  EXPECT_EQ(button_state(), "normal");
  ASSERT_TRUE(pump([&] { return !b.importing(); }));
  // A download under way refuses the import without a word.
  press(b.page_button());
  ASSERT_TRUE(b.transferring());
  dialogs_.calls.clear();
  press(b.page_import_button());
  b.import_local();
  EXPECT_TRUE(dialogs_.calls.empty());
  EXPECT_FALSE(b.importing());
  // Going back: the download goes on, and nothing shows when it ends.
  b.back();
  service_.stop();
  ASSERT_TRUE(pump([&] { return !b.transferring(); }));
  EXPECT_TRUE(b.host_frame().empty());
}

TEST_F(TemplateOpeningPageTest, CustomTemplatesImportOpenAndTakeACover) {
  MockupBrowser& b = make_page();
  const fs::path mine = local_root(root_, *machine_);
  const std::string ready = kestrune::testing::raw_zip(fixtures::package_entries(
      fixtures::manifest_for("mine", 1, "my payload").dump(), "my payload",
      kestrune::testing::jpeg_of(kestrune::testing::photo(64, 48))));
  const std::string page =
      kestrune::testing::raw_zip({{.name = "index.html", .data = "<html>套图</html>"},
                                  {.name = "preview.png", .data = kestrune::testing::png_of(kestrune::testing::photo(40, 30))}});
  for (const auto& [name, bytes] : {std::pair{"我的包.zip", ready}, std::pair{"页面.zip", page}}) {
    dialogs_.file_answers.push_back(picked(name, bytes));
    tk_->eval({b.buttons()[2], "invoke"});
    EXPECT_EQ(b.status(), STATUS_PERSONAL_IMPORTING);
    // A second custom import waits for this one.
    b.import_personal();
    ASSERT_TRUE(pump([&] { return !b.personal_importing(); }));
    EXPECT_EQ(b.status(), PERSONAL_IMPORTED) << name;
  }
  EXPECT_EQ(dialog_count("file"), 2u);
  EXPECT_EQ(b.group(), std::optional<std::string>(CUSTOM_GROUP));
  EXPECT_EQ(titles(), (std::vector<std::string>{"我的包", "页面"}));

  // A damaged package changes nothing.
  const auto before = fixtures::snapshot(mine);
  ojson lying = fixtures::manifest_for("bad", 1, "the real payload");
  dialogs_.file_answers.push_back(
      picked("坏.zip", kestrune::testing::raw_zip(fixtures::package_entries(lying.dump(), "another payload"))));
  b.import_personal();
  ASSERT_TRUE(pump([&] { return !b.personal_importing(); }));
  EXPECT_EQ(b.status(), MSG_PAYLOAD_MISMATCH);
  EXPECT_EQ(dialogs_.calls.back().title, PERSONAL_FAILED_TITLE);
  EXPECT_EQ(dialogs_.calls.back().message, MSG_PAYLOAD_MISMATCH);
  EXPECT_EQ(fixtures::snapshot(mine), before);
  EXPECT_EQ(titles(), (std::vector<std::string>{"我的包", "页面"}));

  // A right click gives a cover; one too large is refused and keeps the status.
  ASSERT_TRUE(pump([&] { return tk_->eval({"winfo", "ismapped", b.tiles()[0]}) == "1"; }));
  const ojson first = b.tile_item(0);
  const fs::path cover = mine / (first["sha256"].get<std::string>() + ".preview.png");
  const std::string old_cover = kestrune::testing::read_file(cover);
  dialogs_.file_answers.push_back(picked("封面.png", kestrune::testing::png_of(kestrune::testing::solid(60, 60, {250, 0, 0}))));
  tk_->eval({"event", "generate", b.tiles()[0], "<Button-3>"});
  EXPECT_EQ(b.status(), COVER_SAVED);
  EXPECT_NE(kestrune::testing::read_file(cover), old_cover);
  // The tile shows the new cover, not the picture cached from the old one.
  ASSERT_TRUE(pump([&] { return !b.tile_photo(0).empty(); })) << b.tile_item(0).dump();
  EXPECT_EQ(photo_pixel(b.tile_photo(0), 131, 131), "250 0 0");
  const std::string saved = kestrune::testing::read_file(cover);
  dialogs_.file_answers.push_back(picked("巨大.png", kestrune::testing::png_claiming(10000, 8001)));
  b.choose_personal_cover(b.tile_item(0));
  EXPECT_EQ(dialogs_.calls.back().title, COVER_FAILED_TITLE);
  EXPECT_EQ(dialogs_.calls.back().message, MSG_COVER_TOO_LARGE);
  EXPECT_EQ(b.status(), COVER_SAVED);
  EXPECT_EQ(kestrune::testing::read_file(cover), saved);

  // A custom template opens from its own file once its bytes are those its
  // import checked.
  tk_->eval({"event", "generate", b.tiles()[1], "<Button-1>"});
  EXPECT_EQ(b.status(), STATUS_CHECKING);
  ASSERT_TRUE(run_until_host());
  EXPECT_EQ(b.host_process() ? std::string("running") : "", "running");
}

// The template service is needed only to list and download published
// templates: without one, a custom template and a package installed while a
// service answered open in the host, asking nothing of any service, and the
// page says in words what is missing.
TEST_F(TemplateOpeningPageTest, WithoutAServiceTheTemplatesOnThisComputerOpen) {
  const ojson shirt = publish("shirt", "payload of the shirt");
  publish("mug", "payload of the mug");  // published, never installed
  kestrune::testing::write_file(installed(shirt), package_["shirt"]);
  close_page_after_a_refresh();

  // The next start of the page finds no service configured.
  fs::remove(program_ / "runtime_api_config.json");
  const int asked = service_.catalog_requests();
  MockupBrowser& b = make_page();
  refresh_now();
  EXPECT_EQ(b.status(), STATUS_NO_SERVICE);
  EXPECT_EQ(titles(), (std::vector<std::string>{"圆桌布", "T恤", CUSTOM_GROUP}));
  b.enter_group("T恤");
  ASSERT_EQ(titles(), (std::vector<std::string>{"shirt 模板"}));
  click(0);
  ASSERT_TRUE(run_until_host()) << (dialogs_.calls.empty() ? "" : dialogs_.calls.back().message);
  EXPECT_EQ(launched_package(), installed(shirt).string());
  std::ifstream launch(root_ / "fake_host_launches.bin", std::ios::binary);
  std::string line;
  std::getline(launch, line);
  EXPECT_EQ(ojson::parse(line)["base_url"], "");
  close_host();

  // A custom template imported now opens the same way.
  import_mine();
  ASSERT_FALSE(HasFailure());
  click(0);
  ASSERT_TRUE(run_until_host()) << (dialogs_.calls.empty() ? "" : dialogs_.calls.back().message);
  EXPECT_EQ(dialog_count("error"), 0u);
  close_host();

  // What needs the service says so, not "服务器未配置" nor that a template is unpublished.
  b.back();
  b.enter_group("圆桌布");
  b.open_template(b.tile_item(tile_titled("圆桌布模版1")));
  ASSERT_FALSE(b.page_label().empty());
  press(b.page_button());
  ASSERT_TRUE(pump([&] { return label_text() != PAGE_FETCHING; }));
  EXPECT_EQ(label_text(), NO_SERVICE_NEEDED);
  EXPECT_EQ(button_state(), "normal");
  b.back();
  dialogs_.file_answers.push_back(picked("客服.zip", package_["shirt"]));
  b.import_local();
  ASSERT_TRUE(pump([&] { return !b.importing(); }));
  EXPECT_EQ(dialogs_.calls.back().title, IMPORT_FAILED_TITLE);
  EXPECT_EQ(dialogs_.calls.back().message, NO_SERVICE_NEEDED);
  EXPECT_EQ(service_.catalog_requests(), asked);
  EXPECT_EQ(service_.package_requests(), 0);
}

// A service that cannot be reached offers the installed packages too; a
// custom template whose file changed since its import is not run.
TEST_F(TemplateOpeningPageTest, OfflineOnlyFilesCheckedAtTheirImportRun) {
  const ojson shirt = publish("shirt", "payload of the shirt");
  kestrune::testing::write_file(installed(shirt), package_["shirt"]);
  close_page_after_a_refresh();
  service_.set_catalog_reply(500, "{}");
  MockupBrowser& b = make_page();
  refresh_now();
  EXPECT_EQ(b.status(), STATUS_REFRESH_FAILED);
  EXPECT_EQ(titles(), (std::vector<std::string>{"圆桌布", "T恤", CUSTOM_GROUP}));

  const std::string ready = import_mine();
  ASSERT_FALSE(HasFailure());
  const fs::path file = fs::u8path(b.tile_item(0)["local_path"].get<std::string>());
  kestrune::testing::write_file(file, ready + "changed");
  click(0);
  ASSERT_TRUE(pump([&] { return !b.opening(); }));
  EXPECT_EQ(dialogs_.calls.back().title, HOST_OPEN_FAILED_TITLE);
  EXPECT_EQ(dialogs_.calls.back().message, PERSONAL_CHANGED);
  EXPECT_EQ(b.status(), PERSONAL_CHANGED);
  EXPECT_TRUE(b.host_frame().empty());
  timers_.run_pending();
  pump([] { return false; }, 10);
  EXPECT_FALSE(b.host_process());
  EXPECT_FALSE(fs::exists(file.parent_path() / "fake_host_launches.bin"));
}

}  // namespace
}  // namespace kestrune::mockups
