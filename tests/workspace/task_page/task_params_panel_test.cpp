// The parameter card on Tk under Xvfb, built alone into a frame of a stand-in
// main window whose variables live in Tcl: every control on its variable,
// the host's operations reached, the measured flow layout at several widths
// checked against the widgets' requested sizes, what `place` holds after a
// layout, the runner states after writes of the text mode, and the resize
// debounce on the window's timers.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ui/variables.h"
#include "workspace/task_page/task_params_panel.h"
#include "workspace/workspace_fixture.h"
#include "support/skips.h"

namespace kestrune {
namespace {

using workspace::ControlKind;
using workspace::PairList;
using workspace::ParamSelection;
using workspace::TaskParamsPanel;

// A main window whose variables are Tcl variables and whose card
// operations are recorded; its GIF pairs are two spin boxes of its own.
class ParamsHost : public testing::StandInWindow {
 public:
  // The StandInWindow base is built before the members, so tk() already works when tk_vars takes
  // the interpreter from it.
  ParamsHost() : tk_vars(tk()) {}
  ui::VariableStore& variables() override { return tk_vars; }
  // Creates one label and spin box per name as children of the given parent and hands back their
  // paths in creation order, frames before duration. The widgets get no -style here, so any style
  // found on them later was applied by the card.
  std::vector<GifParameterPair> build_gif_parameter_controls(const std::string& parent,
                                                             const std::string& format_box) override {
    // Recording the path of the format box lets a test check that the card passed its own box.
    events.push_back("gif pairs " + format_box);
    std::vector<GifParameterPair> out;
    for (const char* name : {"frames", "duration"}) {
      const std::string label = parent + ".gif_" + name + "_label";
      const std::string spin = parent + ".gif_" + name;
      tk().eval({"ttk::label", label, "-text", name});
      tk().eval({"ttk::spinbox", spin, "-from", 1, "-to", 9, "-width", 5});
      out.push_back({label, spin});
    }
    return out;
  }
  // The value of format_var is read at the time of the call, so the event also proves that the
  // variable had changed before the host was told.
  void configure_gif_output() override { events.push_back("gif output " + tk_vars.get("format_var")); }
  void update_linked_image_size() override { events.push_back("linked size"); }
  void update_image_background_controls() override { events.push_back("background controls"); }
  void save_current_settings() override { events.push_back("save"); }

  ui::TkVariableStore tk_vars;
};

class TaskParamsPanelTest : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    // host_ keeps the derived type for the tests and owns nothing; ownership moves to window_,
    // which the base fixture holds.
    auto host = std::make_unique<ParamsHost>();
    host_ = host.get();
    window_ = std::move(host);
    // The main window's boxes the card copies its choices from.
    eval({"ttk::combobox", ".ratio", "-values", ui::Obj::list({"1:1", "3:4", "16:9"})});
    // The box has to exist and be registered before the panel is built, because its choices are
    // copied at build time.
    window_->widgets["image_ratio_box"] = ".ratio";
    host_->tk_vars.set("image_ratio_var", "3:4");
    eval({"ttk::frame", ".left"});
    eval({"grid", ".left", "-row", 0, "-column", 0, "-sticky", "nsew"});
    eval({"grid", "columnconfigure", ".left", 0, "-weight", 1});
    workspace::TaskParamsHooks hooks;
    // The initial value is used only when the variable does not exist yet, so image_ratio_var
    // keeps the 3:4 set above. A variable with no initial value starts empty. The Tcl name is
    // returned because a widget's -textvariable needs it.
    hooks.field_variable = [this](std::string_view name, std::optional<std::string_view> initial) {
      if (initial && !host_->tk_vars.exists(name)) host_->tk_vars.set(name, *initial);
      if (!host_->tk_vars.exists(name)) host_->tk_vars.set(name, "");
      return host_->tk_vars.tcl_name(name);
    };
    // Returns the member as it is at the time of the call, so a test switches the selection by
    // assigning selection_ and then asking for a layout.
    hooks.selection = [this] { return selection_; };
    hooks.update_task_prompt_summary = [this] { host_->events.push_back("summary"); };
    hooks.update_task_scrollregion = [this] { host_->events.push_back("scrollregion"); };
    panel_ = std::make_unique<TaskParamsPanel>(*window_, ".left", std::move(hooks));
  }
  void TearDown() override {
    // Without this reset the panel would live until the fixture is destroyed, after the base
    // TearDown has already run.
    panel_.reset();
    testing::WorkspaceFixture::TearDown();
  }
  // Lays out directly once the new geometry has settled, so the result does not depend on whether
  // the resize itself scheduled a layout.
  void set_width(int width) {
    eval({"wm", "geometry", ".", std::to_string(width) + "x900"});
    settle_all();
    panel_->layout_task_params();
  }
  std::string w(std::string_view attribute) { return panel_->find(attribute).value(); }
  int winfo(const char* what, const std::string& widget) { return widgets::winfo_int(window_->tk(), what, widget); }
  // Turns Tk's flat answer, such as "-x 0 -y 12", into a map whose keys keep their dash. A widget
  // that is not placed gives an empty map, and at("-x") on it then throws.
  std::map<std::string, std::string> place_info(const std::string& widget) {
    std::map<std::string, std::string> out;
    auto items = widgets::split_words(eval({"place", "info", widget}));
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i]] = items[i + 1];
    return out;
  }
  // Tk reports an empty manager for a widget no geometry manager holds, so this turns false after
  // a place forget.
  bool placed(const std::string& widget) { return eval({"winfo", "manager", widget}) == "place"; }
  // Matches whole strings and counts from SetUp onwards, as the events are not cleared between
  // steps.
  int count(std::string_view event) {
    return static_cast<int>(std::count(host_->events.begin(), host_->events.end(), std::string(event)));
  }

  ParamsHost* host_ = nullptr;
  ParamSelection selection_;
  std::unique_ptr<TaskParamsPanel> panel_;
};

TEST_F(TaskParamsPanelTest, EveryControlShowsItsStoreVariableBothWays) {
  for (const auto& c : workspace::task_param_controls()) {
    // Neither kind is a single control on one variable: the size frame is checked further down,
    // the GIF pairs in the next test.
    if (c.kind == ControlKind::gif_pair || c.kind == ControlKind::size_frame) continue;
    const auto& list = panel_->pairs(c.list);
    // The label text is compared first, so -textvariable is asked only of the control beside that
    // label. A plain frame has no such option and would raise a Tcl error.
    auto it = std::find_if(list.begin(), list.end(), [&](const TaskParamsPanel::Pair& p) {
      return eval({p.label, "cget", "-text"}) == c.label &&
             eval({p.control, "cget", "-textvariable"}) == host_->tk_vars.tcl_name(c.variable);
    });
    ASSERT_NE(it, list.end()) << c.label;
    // Written by the main window: the control shows it.
    host_->tk_vars.set(c.variable, "7");
    EXPECT_EQ(eval({it->control, "get"}), "7") << c.label;
  }
  // Typed into a control: the store holds it.
  const std::string name = w("task_product_name_entry");
  eval({name, "delete", 0, "end"});
  // Brackets and a dollar sign would be substituted if the text were evaluated as a script; coming
  // back unchanged shows that it travels as one word.
  eval({name, "insert", 0, "杯子 [x] $y"});
  EXPECT_EQ(host_->tk_vars.get("builtin_product_name_var"), "杯子 [x] $y");
  // The size frame: three entries on the three size variables, in order.
  const auto entries = widgets::split_words(eval({"winfo", "children", w("task_product_size_frame")}));
  std::vector<std::string> variables;
  for (const auto& child : entries)
    if (eval({"winfo", "class", child}) == "TEntry") variables.push_back(eval({child, "cget", "-textvariable"}));
  ASSERT_EQ(variables.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(variables[i], host_->tk_vars.tcl_name(workspace::PRODUCT_SIZE_ENTRIES[i].variable));
  // Choices copied from the main window's box at build time.
  EXPECT_EQ(eval({w("task_ratio_box"), "cget", "-values"}), "1:1 3:4 16:9");
}

TEST_F(TaskParamsPanelTest, BuildStartsTheVariablesAndReachesTheHost) {
  EXPECT_EQ(host_->tk_vars.get("runner_text_mode_var"), "自动生成");
  EXPECT_EQ(host_->tk_vars.get("runner_text_layout_var"), "自动多样");
  EXPECT_EQ(host_->tk_vars.get("task_prompt_count_var"), "1");
  EXPECT_EQ(panel_->last_builtin_multi_count, 10);
  EXPECT_EQ(count("background controls"), 1);
  EXPECT_EQ(count("gif pairs " + w("task_format_box")), 1);
  // The GIF pairs close the base list, restyled.
  const auto& base = panel_->pairs(PairList::base);
  // Fifteen pairs of the card's own come first, at 0 to 14, so the host's two stand at 15 and 16.
  ASSERT_EQ(base.size(), 17u);
  EXPECT_EQ(base[15].control, w("task_params_frame") + ".gif_frames");
  EXPECT_EQ(eval({base[16].label, "cget", "-style"}), "PS.Params.TLabel");
  EXPECT_EQ(eval({base[16].control, "cget", "-style"}), "PS.Params.TSpinbox");

  settle_all();  // laid out, so the save button is shown and takes clicks
  // Setting a ttk combobox from a script changes its variable but sends no <<ComboboxSelected>>,
  // so the event is generated by hand.
  eval({w("task_format_box"), "set", "gif"});
  eval({"event", "generate", w("task_format_box"), "<<ComboboxSelected>>"});
  eval({"event", "generate", w("task_ratio_box"), "<<ComboboxSelected>>"});
  eval({"event", "generate", w("task_level_box"), "<<ComboboxSelected>>"});
  eval({"event", "generate", panel_->save_button().path(), "<Button-1>"});
  settle();
  host_->tk_vars.set("task_prompt_count_var", "3");
  EXPECT_EQ(count("gif output gif"), 1);
  EXPECT_EQ(count("linked size"), 2);
  EXPECT_EQ(count("save"), 1);
  // The write of 3 just above accounts for this single summary; neither the build nor the
  // selections may add one.
  EXPECT_EQ(count("summary"), 1);
  // The spin box's command runs the summary too.
  eval({"ttk::spinbox::Spin", w("task_prompt_count_spin"), 1});
  EXPECT_EQ(host_->tk_vars.get("task_prompt_count_var"), "4");
  EXPECT_EQ(count("summary"), 3);
}

TEST_F(TaskParamsPanelTest, FlowLayoutFollowsTheRequestedSizesAtEveryWidth) {
  selection_ = {"custom_img2img", "vt_detail", false, true};
  for (int width : {420, 700, 1000, 1500}) {
    set_width(width);
    const std::string frame = w("task_params_frame");
    const int available = winfo("width", frame);
    ASSERT_GE(available, 200) << width;
    std::vector<const TaskParamsPanel::Pair*> shown;
    // Collected in the order of the visible lists, which is the order the flow places them in; the
    // checks below compare each pair with the one before it.
    for (PairList list : workspace::visible_pair_lists(selection_))
      for (const auto& p : panel_->pairs(list)) shown.push_back(&p);
    int row_y = -1, row_right = 0, rows = 0;
    for (const auto* p : shown) {
      ASSERT_TRUE(placed(p->label) && placed(p->control)) << p->label;
      const auto label = place_info(p->label);
      const auto control = place_info(p->control);
      const int x = std::stoi(label.at("-x"));
      // The control stands 5 px after its label's requested width.
      EXPECT_EQ(std::stoi(control.at("-x")), x + winfo("reqwidth", p->label) + 5);
      // Computed from the requested width, the same measure the layout uses. With a label 60 wide
      // at x 0 and a control 100 wide, the control stands at 65 and ends at 165, so the next label
      // on that row must be at 179.
      const int right = std::stoi(control.at("-x")) + winfo("reqwidth", p->control);
      // A label at x 0 opens a new row. Such a pair is not held to the available width, since one
      // wider than the card has no better place to go.
      if (x == 0) {
        ++rows;
      } else {
        // Never past the right edge, unless alone on its row.
        EXPECT_LE(right, available) << width;
        EXPECT_EQ(x, row_right + 14);
      }
      row_right = right;
      row_y = std::max(row_y, std::stoi(label.at("-y")));
    }
    EXPECT_GE(rows, 1);
    const auto save = place_info(panel_->save_button().path());
    // The button is aligned right and held at 0 when it is wider than the frame: 1000 available
    // and 90 requested give 910.
    EXPECT_EQ(std::stoi(save.at("-x")), std::max(0, available - winfo("reqwidth", panel_->save_button().path())));
    EXPECT_GT(std::stoi(save.at("-y")), row_y);
    const int height = std::stoi(eval({w("task_params_panel"), "cget", "-height"}));
    // The card grows with its rows but never drops below 164. A button at y 300, 30 high, with an
    // inset of 8 gives 346; at y 100 the sum is 146 and the minimum applies.
    EXPECT_EQ(height, std::max(164, std::stoi(save.at("-y")) + winfo("reqheight", panel_->save_button().path()) +
                                        2 * panel_->panel().inset_y()));
  }
  // Fewer rows at a wider card.
  set_width(420);
  const int narrow_y = std::stoi(place_info(panel_->save_button().path()).at("-y"));
  set_width(1500);
  EXPECT_LT(std::stoi(place_info(panel_->save_button().path()).at("-y")), narrow_y);
}

TEST_F(TaskParamsPanelTest, OnlyTheVisibleListsArePlaced) {
  struct Case {
    ParamSelection selection;
    std::set<PairList> shown;
  };
  const Case cases[] = {
      {{"pattern_remix", "", false, false}, {PairList::base}},
      {{"pet_outfit", "transfer_detail", true, false},
       {PairList::base, PairList::transfer_gender, PairList::pet_outfit, PairList::hot_element_text}},
      {{"reference_render", "", false, true},
       {PairList::base, PairList::reference, PairList::hot_element_text, PairList::runner}},
  };
  // The cases share one panel, so each layout must also take away what the last one placed: the
  // gender and pet pairs of the second case have to be gone in the third.
  for (const Case& c : cases) {
    selection_ = c.selection;
    set_width(1200);
    for (PairList list : workspace::PAIR_LISTS_HIDE_ORDER)
      for (const auto& p : panel_->pairs(list)) {
        EXPECT_EQ(placed(p.label), c.shown.count(list) == 1) << c.selection.entrance_id << " " << p.label;
        EXPECT_EQ(placed(p.control), c.shown.count(list) == 1) << c.selection.entrance_id << " " << p.label;
      }
    for (const char* header : {"task_params_title_label", "task_model_family_label", "task_model_family_box"})
      EXPECT_TRUE(placed(w(header)));
    EXPECT_EQ(place_info(w("task_params_title_label")).at("-x"), "0");
  }
}

TEST_F(TaskParamsPanelTest, RunnerStatesFollowEveryWriteOfTheTextMode) {
  selection_ = {"pattern_remix", "", false, true};
  set_width(1200);
  struct Case {
    const char* mode;
    const char* layout_state;
    const char* entry_state;
  };
  // Without text both controls are locked, with manual text both are usable, and with automatic
  // text only the layout can be chosen. For a ttk combobox, readonly still allows picking from the
  // list but not typing.
  const Case cases[] = {
      {"不添加文字", "disabled", "disabled"}, {"手动输入", "readonly", "normal"}, {"自动生成", "readonly", "disabled"}};
  for (const Case& c : cases) {
    host_->tk_vars.set("runner_text_mode_var", c.mode);
    settle_all();
    EXPECT_EQ(eval({w("runner_layout_box"), "cget", "-state"}), c.layout_state) << c.mode;
    EXPECT_EQ(eval({w("task_hot_element_text_entry"), "cget", "-state"}), c.entry_state) << c.mode;
    EXPECT_EQ(eval({w("task_ratio_box"), "cget", "-state"}), "disabled");
    // The runner design shows a fixed 1:3, which is not among the copied choices. The check after
    // the loop makes sure it never reaches the shared image_ratio_var.
    EXPECT_EQ(eval({w("task_ratio_box"), "get"}), "1:3");
  }
  EXPECT_EQ(host_->tk_vars.get("image_ratio_var"), "3:4");
  // Writing the same mode again still lays out.
  eval({"place", "forget", w("task_params_title_label")});
  // The last case already left this value in place. Tcl write traces fire on every write, changed
  // or not, and only a layout can bring back the title that was just forgotten.
  host_->tk_vars.set("runner_text_mode_var", "自动生成");
  settle_all();
  EXPECT_TRUE(placed(w("task_params_title_label")));

  // Leaving the runner design: the main window's ratio again, read-only;
  // the text entry editable and the layout box left as it was.
  host_->tk_vars.set("runner_text_mode_var", "不添加文字");
  settle_all();
  // Assigning the selection triggers nothing by itself; the panel sees it at the explicit layout
  // that follows.
  selection_ = {"pattern_remix", "", true, false};
  panel_->layout_task_params();
  EXPECT_EQ(eval({w("task_ratio_box"), "get"}), "3:4");
  EXPECT_EQ(eval({w("task_ratio_box"), "cget", "-state"}), "readonly");
  EXPECT_EQ(eval({w("task_hot_element_text_entry"), "cget", "-state"}), "normal");
  EXPECT_EQ(eval({w("runner_layout_box"), "cget", "-state"}), "disabled");
  EXPECT_FALSE(placed(panel_->pairs(PairList::runner)[0].control));
}

TEST_F(TaskParamsPanelTest, ResizesAreDebouncedOnTheWindowsTimers) {
  // Finishes pending work first, so that the job id read below starts from 0.
  settle_all();
  auto& timers = window_->manual_timers;
  // A width under 200 schedules nothing.
  panel_->schedule_task_params_layout(199);
  EXPECT_EQ(panel_->layout_job(), 0u);
  panel_->schedule_task_params_layout(400);
  const ui::TimerId first = panel_->layout_job();
  ASSERT_NE(first, 0u);
  // Three pixels away from the scheduled 400 keeps the pending job.
  panel_->schedule_task_params_layout(403);
  EXPECT_EQ(panel_->layout_job(), first);
  // Four pixels away from 400 replaces the job. The comparison is still with 400 and not with the
  // ignored 403, from which 404 would be only one pixel away.
  panel_->schedule_task_params_layout(404);
  EXPECT_NE(panel_->layout_job(), first);
  EXPECT_EQ(timers.cancelled().back(), first);
  EXPECT_EQ(panel_->layout_width(), 404);
  // Without a width the card is measured.
  eval({"wm", "geometry", ".", "900x900"});
  settle();
  panel_->schedule_task_params_layout();
  EXPECT_EQ(panel_->layout_width(), winfo("width", w("task_params_panel")));
  // The manual timer is fired by hand; running the job clears its id and performs the layout.
  timers.run(panel_->layout_job());
  EXPECT_EQ(panel_->layout_job(), 0u);
  EXPECT_TRUE(placed(w("task_params_title_label")));
}

}  // namespace
}  // namespace kestrune
