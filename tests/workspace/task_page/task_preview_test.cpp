// The task page's result preview under Xvfb: the live preview's newest results
// as thumbnails decoded on workers, an unreadable result leaving its cell
// empty, no widget touched while nothing changed, a click opening that tile's
// own file, the debounced request, and the workspace's refresh drawing it
// while the task page shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "images/image_fixtures.h"
#include "workspace/galleries/gallery_rules.h"
#include "workspace/task_page/task_page.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_fixture.h"
#include "support/skips.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace gallery = workspace::gallery;

class PreviewHost : public testing::StandInWindow {
 public:
  std::vector<std::string> gallery_preview_paths() override { return preview; }
  long long gallery_preview_revision() override { return revision; }
  void open_gallery_viewer(const std::string& path) override { opened.push_back(path); }
  RunView workspace_run_view() override { return {true, false, false, 0}; }

  std::vector<std::string> preview;
  long long revision = 0;
  std::vector<std::string> opened;
};

class TaskPreviewTest : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    auto host = std::make_unique<PreviewHost>();
    host_ = host.get();
    ws_ = workspace_on_task_page(std::move(host));
    page_ = &ws_->task_page();
    frame_ = page_->path("task_preview_frame");
  }
  void TearDown() override {
    ws_.reset();
    testing::WorkspaceFixture::TearDown();
  }
  std::vector<std::string> children() { return widgets::split_words(eval({"winfo", "children", frame_})); }
  // One more result of the live preview: a small picture, or `bytes` as is.
  std::string result(const std::string& name, const std::string& bytes = "") {
    const fs::path file = window_->tmp / "out" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        << (bytes.empty() ? testing::png_of(testing::solid(40, 30, {double(host_->preview.size() * 40 % 256), 90, 160}))
                          : bytes);
    host_->preview.push_back(file.string());
    ++host_->revision;
    return file.string();
  }
  void render_and_wait() {
    page_->render_task_preview();
    ASSERT_TRUE(window_->drain_until([&] { return page_->task_preview_pending() == 0; }));
  }
  std::map<std::string, std::string> cell(const std::string& widget) {
    std::map<std::string, std::string> out;
    auto items = widgets::split_words(eval({"grid", "info", widget}));
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i]] = items[i + 1];
    return out;
  }

  PreviewHost* host_ = nullptr;
  std::unique_ptr<VisualWorkspace> ws_;
  workspace::TaskPage* page_ = nullptr;
  std::string frame_;
};

TEST_F(TaskPreviewTest, ShowsNewResultsAndRebuildsOnlyWhenTheSnapshotChanges) {
  // Nothing yet: the placeholder alone, at the top left.
  render_and_wait();
  ASSERT_EQ(children().size(), 1u);
  const std::string empty = children()[0];
  EXPECT_EQ(eval({empty, "cget", "-text"}), "生成后的图片将在这里显示");
  auto where = cell(empty);
  EXPECT_EQ(where["-row"], "0");
  EXPECT_EQ(where["-padx"], "12");
  EXPECT_EQ(where["-pady"], "36");
  EXPECT_EQ(where["-sticky"], "w");

  // Four results, the second a video: its cell stays empty, the others keep
  // their places.
  const std::vector<std::string> files = {result("1.png"), result("2.mp4", "not a picture"), result("3.png"),
                                          result("4.png")};
  render_and_wait();
  const int columns = gallery::task_preview_columns(widgets::winfo_int(window_->tk(), "width", frame_));
  EXPECT_EQ(children().size(), 3u);
  EXPECT_EQ(eval({"winfo", "exists", page_->task_preview_thumbnail(1)}), "0");
  for (size_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(i);
    const std::string label = page_->task_preview_thumbnail(i);
    EXPECT_NE(eval({label, "cget", "-image"}), "");
    EXPECT_EQ(eval({label, "cget", "-cursor"}), "hand2");
    const gallery::Cell expected = gallery::grid_cell(i, columns);
    where = cell(label);
    EXPECT_EQ(where["-row"], std::to_string(expected.row));
    EXPECT_EQ(where["-column"], std::to_string(expected.column));
    EXPECT_EQ(where["-padx"], "7");
    EXPECT_EQ(where["-pady"], "7");
  }

  // The refresh's next render with nothing changed touches no widget.
  const std::vector<std::string> before = children();
  const std::string photo = eval({page_->task_preview_thumbnail(3), "cget", "-image"});
  page_->render_task_preview();
  window_->drain();
  EXPECT_EQ(children(), before);
  EXPECT_EQ(eval({page_->task_preview_thumbnail(3), "cget", "-image"}), photo);
  EXPECT_EQ(page_->task_preview_pending(), 0u);

  // A click opens that tile's own file.
  eval({"event", "generate", page_->task_preview_thumbnail(2), "<Button-1>"});
  settle();
  EXPECT_EQ(host_->opened, (std::vector<std::string>{files[2]}));

  // A new result rebuilds the grid with it as the last tile.
  const std::string fifth = result("5.png");
  render_and_wait();
  EXPECT_EQ(children().size(), 4u);
  for (const std::string& old : before) EXPECT_EQ(eval({"winfo", "exists", old}), "0");
  eval({"event", "generate", page_->task_preview_thumbnail(4), "<Button-1>"});
  settle();
  EXPECT_EQ(host_->opened.back(), fifth);
}

TEST_F(TaskPreviewTest, ASizeBurstGivesOneRenderAfterTheLastEvent) {
  result("1.png");
  page_->schedule_task_preview();
  const ui::TimerId first = page_->task_preview_render_job();
  page_->schedule_task_preview();
  const ui::TimerId second = page_->task_preview_render_job();
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  const auto& cancelled = window_->manual_timers.cancelled();
  EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), first), cancelled.end());
  bool armed = false;
  for (const auto& p : window_->manual_timers.pending()) armed = armed || (p.id == second && p.delay == 140ms);
  EXPECT_TRUE(armed);
  window_->manual_timers.run(second);
  EXPECT_EQ(page_->task_preview_render_job(), 0u);
  ASSERT_TRUE(window_->drain_until([&] { return page_->task_preview_pending() == 0; }));
  EXPECT_NE(eval({page_->task_preview_thumbnail(0), "cget", "-image"}), "");
}

TEST_F(TaskPreviewTest, TheRefreshDrawsThePreviewWhileTheTaskPageShows) {
  const std::string file = result("run.png");
  window_->manual_timers.run(ws_->jobs().refresh_job);
  ASSERT_TRUE(window_->drain_until([&] { return page_->task_preview_pending() == 0; }));
  ASSERT_NE(page_->task_preview_thumbnail(0), "");
  EXPECT_NE(eval({page_->task_preview_thumbnail(0), "cget", "-image"}), "");
  EXPECT_EQ(window_->vars.get(workspace::TASK_STATUS_VAR), "正在生成，请等待。");

  // Elsewhere the tick leaves the preview as it is.
  const std::vector<std::string> shown = children();
  ws_->show_home();
  settle();
  result("later.png");
  window_->manual_timers.run(ws_->jobs().refresh_job);
  window_->drain();
  EXPECT_EQ(children(), shown);
}

}  // namespace
}  // namespace kestrune
