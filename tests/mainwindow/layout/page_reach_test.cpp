// Every page of the real main window under openbox, on private displays of
// the sizes sellers use and at 96 and 192 dpi (at 144 dpi the theme's
// elements alone), read back from Tk: each
// control that starts or stops paid work is viewable and lies inside the
// window and inside every widget around it (a scrolled-away or cut-off
// button fails), no label's text is wider than the label, and no two texts
// of one canvas (a card, a button) lie over each other. The window is
// checked maximised, at the default restored size where the screen has room
// for it, and at its minimum.
//
// KESTRUNE_LAYOUT_SHOTS=<folder> also writes a PNG of each page there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "imaging/image_bytes.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/text_image_window/text_image_window.h"
#include "mainwindow/video_window/video_window.h"
#include "mainwindow/window_pump.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The checks, in Tcl so that one call walks a whole page.
constexpr const char* kReachScript = R"tcl(
namespace eval ::reach {
  variable paid {开始批量生成 开始图生图 开始文生图 开始图生视频 开始文生视频 暂停 继续 停止 开始生成 继续未完成
    开始写标题 开始处理 开始查找并复制 开始生成视频}
  proc box {w} {
    set x [winfo rootx $w]; set y [winfo rooty $w]
    list $x $y [expr {$x + [winfo width $w]}] [expr {$y + [winfo height $w]}]
  }
  # The first ancestor whose box does not hold w's, or "".
  proc cut_by {w stop_at_canvas} {
    lassign [box $w] x0 y0 x1 y1
    set p [winfo parent $w]
    while {$p ne ""} {
      if {$stop_at_canvas && [winfo class $p] eq "Canvas"} { return "" }
      lassign [box $p] a0 b0 a1 b1
      if {$x0 < $a0 || $y0 < $b0 || $x1 > $a1 || $y1 > $b1} { return $p }
      if {[winfo toplevel $p] eq $p} { return "" }
      set p [winfo parent $p]
    }
    return ""
  }
  proc text_of {w} {
    if {[catch {$w cget -textvariable} var] == 0 && $var ne ""} {
      if {[string range $var 0 1] ne "::"} { set var ::$var }
      if {[info exists $var]} { return [set $var] }
      return ""
    }
    if {[catch {$w cget -text} t]} { return "" }
    return $t
  }
  proc font_of {w} {
    set f ""
    catch {set f [$w cget -font]}
    if {$f eq "" && [string match T* [winfo class $w]]} {
      set style ""
      catch {set style [$w cget -style]}
      if {$style eq ""} { set style [winfo class $w] }
      set f [ttk::style lookup $style -font]
      if {$f eq ""} { set f TkDefaultFont }
    }
    if {$f eq ""} { set f TkDefaultFont }
    return $f
  }
  proc widest_line {font text} {
    set widest 0
    foreach line [split $text "\n"] {
      set n [font measure $font $line]
      if {$n > $widest} { set widest $n }
    }
    return $widest
  }
  proc walk {w out} {
    upvar $out list
    lappend list $w
    foreach c [winfo children $w] { walk $c list }
  }
  # The viewable windows of toplevel `top`: a window that does not show hides
  # every window inside it up to the next toplevel, so hidden pages (most of
  # the tree) are not walked into.
  proc walk_shown {top w out} {
    upvar $out list
    if {![winfo viewable $w] || [winfo toplevel $w] ne $top} return
    lappend list $w
    foreach c [winfo children $w] { walk_shown $top $c list }
  }
  # The canvas's text items that show, with their texts and boxes.
  proc canvas_texts {c} {
    set out {}
    foreach item [$c find all] {
      if {[$c type $item] ne "text"} continue
      if {[$c itemcget $item -state] eq "hidden"} continue
      set t [$c itemcget $item -text]
      if {[string trim $t] eq ""} continue
      set b [$c bbox $item]
      if {$b eq ""} continue
      lappend out [list $item $t $b]
    }
    return $out
  }
  proc is_paid_control {w} {
    variable paid
    set class [winfo class $w]
    if {$class in {Button TButton}} { return [expr {[text_of $w] in $paid}] }
    if {$class ne "Canvas" || [llength [$w find all]] > 4} { return 0 }
    foreach t [canvas_texts $w] { if {[lindex $t 1] in $paid} { return 1 } }
    return 0
  }
  # A flat button: a small canvas with one text, or a themed or plain button.
  proc is_flat_button {w} {
    set class [winfo class $w]
    if {$class in {Button TButton}} { return 1 }
    if {$class ne "Canvas" || [llength [$w find all]] > 4} { return 0 }
    return [expr {[llength [canvas_texts $w]] == 1}]
  }
  proc paid_text {w} {
    if {[winfo class $w] ne "Canvas"} { return [text_of $w] }
    foreach t [canvas_texts $w] { return [lindex $t 1] }
  }
  # Problems of the window tree under `top`, one text each; `seen` gets the
  # texts of the paid-work controls that passed.
  proc check {top seenvar} {
    upvar $seenvar seen
    set seen {}
    set problems {}
    set all {}
    walk_shown $top $top all
    foreach w $all {
      set class [winfo class $w]
      if {![is_paid_control $w] && [is_flat_button $w]} {
        set by [cut_by $w 1]
        if {$by ne ""} { lappend problems "button \"[paid_text $w]\" ($w) is cut by $by" }
      }
      if {[is_paid_control $w]} {
        set by [cut_by $w 0]
        if {$by ne ""} {
          lappend problems "\"[paid_text $w]\" ($w) is cut by $by: [box $w] outside [box $by]"
        } else {
          lappend seen [paid_text $w]
        }
      }
      if {$class in {Label TLabel Checkbutton TCheckbutton Radiobutton TRadiobutton Button TButton}} {
        set text [text_of $w]
        if {[string trim $text] eq ""} continue
        set image ""
        catch {set image [$w cget -image]}
        set compound none
        catch {set compound [$w cget -compound]}
        if {$image ne "" && $compound in {"" none}} continue
        set font [font_of $w]
        set need [widest_line $font $text]
        set wrap 0
        catch {set wrap [$w cget -wraplength]}
        if {$wrap ne "" && [winfo fpixels $w $wrap] > 0 && $need > [winfo pixels $w $wrap]} {
          # Wrapped lines break between characters, short of the wrap length.
          set need [expr {min([winfo pixels $w $wrap], [winfo reqwidth $w])}]
        }
        if {$image ne "" && $compound in {left right}} { incr need [image width $image] }
        if {$need > [winfo width $w] || [winfo width $w] < [winfo reqwidth $w]} {
          lappend problems "\"$text\" ($w, $class) needs $need px, is [winfo width $w] wide (asks [winfo reqwidth $w])"
        }
        set by [cut_by $w 1]
        if {$by ne ""} { lappend problems "\"$text\" ($w) is cut by $by" }
      }
      # A field squeezed below what it asks for shows a few letters of a
      # path, or none (the task page's output field at the minimum window).
      if {$class in {Entry TEntry TCombobox TSpinbox} && [winfo width $w] + 1 < [winfo reqwidth $w]} {
        lappend problems "field $w ($class) is [winfo width $w] wide, asks [winfo reqwidth $w]"
      }
      if {$class eq "Canvas" && [$w cget -scrollregion] eq ""} {
        set texts [canvas_texts $w]
        set width [winfo width $w]
        set height [winfo height $w]
        foreach t $texts {
          lassign [lindex $t 2] x0 y0 x1 y1
          if {$x0 < -1 || $x1 > $width + 1 || $y0 < -1 || $y1 > $height + 1} {
            lappend problems "\"[lindex $t 1]\" on $w: [lindex $t 2] outside 0 0 $width $height"
          }
        }
        for {set i 0} {$i < [llength $texts]} {incr i} {
          for {set j [expr {$i + 1}]} {$j < [llength $texts]} {incr j} {
            lassign [lindex $texts $i 2] a0 b0 a1 b1
            lassign [lindex $texts $j 2] c0 d0 c1 d1
            if {$a0 + 1 < $c1 && $c0 + 1 < $a1 && $b0 + 1 < $d1 && $d0 + 1 < $b1} {
              lappend problems "\"[lindex $texts $i 1]\" lies over \"[lindex $texts $j 1]\" on $w"
            }
          }
        }
      }
    }
    return $problems
  }
  # The canvases under `top` that scroll sideways because what they hold is
  # wider than they are.
  proc sideways {top} {
    set all {}
    walk_shown $top $top all
    set out {}
    foreach w $all {
      if {[winfo class $w] ne "Canvas" || [$w cget -xscrollcommand] eq ""} continue
      lassign [$w xview] from to
      if {$from > 0.0 || $to < 1.0} { lappend out "$w shows [$w xview] of its width" }
    }
    return $out
  }
  # The sizes on the screen of Tk's own theme elements, each alone in a
  # widget: a check box's indicator, a scroll bar, a combo box's arrow.
  proc element_sizes {} {
    ttk::style layout Reach.TCheckbutton {Checkbutton.indicator}
    ttk::style layout Reach.TRadiobutton {Radiobutton.indicator}
    ttk::style layout Reach.TCombobox {Combobox.downarrow}
    ttk::style layout Reach.TSpinbox {Spinbox.uparrow}
    ttk::checkbutton .reach_check -style Reach.TCheckbutton
    ttk::radiobutton .reach_radio -style Reach.TRadiobutton
    ttk::scrollbar .reach_scroll -orient vertical
    ttk::combobox .reach_combo -style Reach.TCombobox
    ttk::spinbox .reach_spin -style Reach.TSpinbox
    set out {}
    foreach w {.reach_check .reach_radio .reach_scroll .reach_combo .reach_spin} {
      lappend out [winfo reqwidth $w] [winfo reqheight $w]
      destroy $w
    }
    return $out
  }
  # The program's own image elements (the rounded frames of fields and
  # buttons, "XW..."), each with four sizes on the screen: alone it asks for
  # its picture's width and height; around a label of a known picture it adds
  # the border it cuts its picture at on each side.
  proc image_elements {} {
    image create photo reach_inner -width 100 -height 60
    set out {}
    foreach e [lsort [ttk::style element names]] {
      if {![string match XW* $e]} continue
      ttk::style layout Reach.Alone.TLabel [list $e]
      ttk::style layout Reach.Around.TLabel [list $e -sticky nswe -children {Label.label -sticky nswe}]
      ttk::label .reach_alone -style Reach.Alone.TLabel
      ttk::label .reach_around -style Reach.Around.TLabel -image reach_inner
      lappend out $e [list [winfo reqwidth .reach_alone] [winfo reqheight .reach_alone] \
          [expr {([winfo reqwidth .reach_around] - 100) / 2.0}] [expr {([winfo reqheight .reach_around] - 60) / 2.0}]]
      destroy .reach_alone .reach_around
    }
    image delete reach_inner
    return $out
  }
  # Where every viewable window of the tree lies, to see a layout come to rest.
  proc snapshot {} {
    set all {}
    foreach top [lsort [wm stackorder .]] { walk_shown $top $top all }
    set out {}
    foreach w $all { lappend out $w [winfo geometry $w] }
    return $out
  }
  # A flat button under `under` that shows exactly `text`.
  proc button_with {under text} {
    set all {}
    walk $under all
    foreach w $all {
      if {[winfo class $w] eq "Canvas" && [winfo viewable $w] && [cut_by $w 1] eq ""} {
        foreach t [canvas_texts $w] { if {[lindex $t 1] eq $text} { return $w } }
      }
    }
    return ""
  }
}
)tcl";

// A display of one size and density with openbox; kept for the process,
// because Tk keeps its connection to a display after its window is gone.
struct Desk {
  std::string screen;
  int dpi;
  bool pages;  // every page checked, or only the theme's elements
  std::unique_ptr<testing::PrivateDisplay> display;
  std::unique_ptr<testing::WindowManager> wm;
};

class PageReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
      env_.set(var, home_.path().string());
    env_.set("KESTRUNE_UI_SCALE", std::nullopt);
    if (const char* shots = std::getenv("KESTRUNE_LAYOUT_SHOTS")) shots_ = shots;
  }

  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  std::vector<std::string> words(const std::string& list) { return widgets::split_words(list); }
  // Until the layout has come to rest: every window where it lay 400 ms
  // before, a span longer than the pages' debounced redraws (140 ms), while
  // size events and idle layouts run. The tree is read every 20 ms, not on
  // every turn of the loop: each reading walks every widget of the window,
  // and read every 2 ms the readings were most of this test's processor time.
  void settle() {
    std::string before;
    const auto start = std::chrono::steady_clock::now();
    auto since = start, read_at = start - 20ms;
    testing::pump_until(app_->tk(), [&] {
      const auto now = std::chrono::steady_clock::now();
      if (now - read_at < 20ms) return false;
      read_at = now;
      app_->tk().eval_script("update idletasks");
      std::string geometry = app_->tk().eval_script("::reach::snapshot");
      if (geometry != before) {
        before = std::move(geometry);
        since = now;
      }
      return now - since >= 400ms;
    }, 20s);
  }
  bool open(Desk& desk) {
    desk.display = std::make_unique<testing::PrivateDisplay>(desk.screen + "x24", desk.dpi);
    if (!desk.display->ok()) return false;
    desk.wm = std::make_unique<testing::WindowManager>(desk.display->name());
    if (!desk.wm->ok()) return false;
    env_.set("DISPLAY", desk.display->name());
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = std::make_shared<ui::RecordingDialogs>();
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    app_->tk().eval_script(kReachScript);
    return testing::pump_until(app_->tk(), [&] {
      return app_->chrome().window_maximized() && eval({"winfo", "viewable", "."}) == "1";
    }, 20s);
  }
  // The window maximised, restored to `geometry` (in the layout's pixels),
  // or at its minimum ("min").
  void size_window(const std::string& geometry) {
    if (geometry == "max") {
      if (!app_->chrome().window_maximized()) app_->chrome().toggle_window_maximize();
    } else {
      if (app_->chrome().window_maximized()) app_->chrome().toggle_window_maximize();
      eval({"wm", "geometry", ".", geometry == "min" ? "1x1+0+0" : geometry + "+0+0"});
    }
    settle();
  }
  void shoot(const std::string& top, const std::string& name) {
    if (shots_.empty()) return;
    eval({"update"});
    // Screen pixels: Tcl's own answer, not the layout's.
    const int width = std::stoi(app_->tk().eval_script("winfo width " + top));
    const int height = std::stoi(app_->tk().eval_script("winfo height " + top));
    const unsigned long id = std::stoul(eval({"winfo", "id", top}), nullptr, 16);
    const std::string rgb = testing::capture_window_rgb(id, width, height);
    if (rgb.size() != static_cast<size_t>(width) * height * 3) return;
    imaging::ensure_image_library();
    vips::VImage::new_from_memory(const_cast<char*>(rgb.data()), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR)
        .pngsave((fs::path(shots_) / (name + ".png")).c_str());
  }
  // Runs the checks on `top`; every paid-work text of `expected` must be
  // among the controls that passed.
  void check(const std::string& top, const std::string& where, const std::vector<std::string>& expected) {
    settle();
    shoot(top, where);
    const std::vector<std::string> problems = words(eval({"::reach::check", top, "::reach::seen"}));
    for (const std::string& p : problems) ADD_FAILURE() << where << ": " << p;
    const std::vector<std::string> seen = words(eval({"set", "::reach::seen"}));
    for (const std::string& text : expected)
      EXPECT_NE(std::find(seen.begin(), seen.end(), text), seen.end()) << where << ": \"" << text << "\" not reachable";
  }
  void click(const std::string& under, const std::string& text) {
    const std::string button = eval({"::reach::button_with", under, text});
    ASSERT_FALSE(button.empty()) << text;
    eval({"event", "generate", button, "<Button-1>"});
    settle();
  }

  // Every page of the main window at its present size; `wide`: a window with
  // room for every settings column, where nothing may scroll sideways.
  void check_pages(const std::string& where, bool wide) {
    auto& ws = *app_->pages().workspace();
    ws.show_home();
    check(".", where + "-home", {});
    ws.show_editor();
    check(".", where + "-editor", {"开始图生图", "继续未完成", "暂停", "停止"});
    ws.show_img2img_home();
    check(".", where + "-entrances", {});
    ws.select_img2img(0);
    check(".", where + "-playbooks", {});
    ws.open_img2img_playbook(0, 0, "");
    check(".", where + "-task", {"开始生成", "继续未完成", "暂停", "停止"});
    ws.show_free_mockup_home();
    check(".", where + "-mockups", {});
    ws.show_all_works();
    check(".", where + "-works", {});
    ws.show_title_writer();
    check(".", where + "-titles", {"开始写标题", "停止"});
    ws.show_collector();
    check(".", where + "-collector", {});
    ws.show_batch_image_tool();
    const std::string tool = ws.batch_image_tool();
    check(".", where + "-batch", {});
    const std::vector<std::string> cards = words(eval({"winfo", "children", tool + ".home.cards"}));
    for (size_t i = 0; i < cards.size(); ++i) {
      const std::string enter = eval({"::reach::button_with", cards[i], "进入任务"});
      ASSERT_FALSE(enter.empty()) << where << ": the way into card " << i + 1 << " does not show";
      eval({"event", "generate", enter, "<Button-1>"});
      settle();
      const bool name_search = eval({"winfo", "viewable", tool + ".task"}) != "1";
      check(".", fmt::format("{}-batch{}", where, i + 1),
            name_search ? std::vector<std::string>{"开始查找并复制", "停止"}
                        : std::vector<std::string>{"开始处理", "停止"});
      click(tool, "← 返回上级目录");
    }
    // The segments of the work-mode switch, 92 pixels each after 首页.
    const struct {
      int x;
      const char* name;
      const char* start;
      bool fits;  // nothing scrolls sideways in a wide window
    } modes[] = {{185, "text-image", "开始文生图", false},
                 {277, "image-video", "开始图生视频", true},
                 {369, "text-video", "开始文生视频", true}};
    for (const auto& mode : modes) {
      app_->select_work_mode(mode.x);
      ws.show_editor();
      const std::string at = where + "-editor-" + mode.name;
      check(".", at, {mode.start, "暂停", "停止"});
      if (wide && mode.fits)
        for (const std::string& p : words(eval({"::reach::sideways", "."}))) ADD_FAILURE() << at << ": " << p;
    }
    // Back to the image-to-image editor the next round begins with, through
    // the switch's 图生图, which opens its entrance page.
    app_->select_work_mode(93);
  }
  // The stand-alone windows at the size they open with, and at their minimum.
  void check_windows(const std::string& where) {
    const auto text_image = app_->child_windows().open_text_to_image_window();
    const auto video = app_->child_windows().open_video_generation_window();
    struct Window {
      std::string top, name;
      std::vector<std::string> controls;
    };
    const Window windows[] = {{text_image->win, "text-image", {"开始生成", "停止"}},
                              {video->widgets().win, "video", {"开始生成视频", "停止"}}};
    for (const Window& window : windows) {
      settle();
      check(window.top, fmt::format("{}-{}", where, window.name), window.controls);
      eval({"wm", "geometry", window.top, "1x1"});
      settle();
      check(window.top, fmt::format("{}-{}-min", where, window.name), window.controls);
      eval({"destroy", window.top});
    }
    settle();
  }

  // The program's image elements measure in the layout's pixels as at 96 dpi:
  // pictures drawn at the screen's density and cut at their border times the
  // scale. A picture left at its 96-dpi size, or a cut left at its 96-dpi
  // place on an enlarged picture (the broken outline), fails. The buttons'
  // own surfaces are compared by kind: their names carry a digest of their
  // colours.
  void check_image_elements(const std::string& where, int dpi) {
    static std::map<std::string, std::vector<double>> at_96;
    const double scale = app_->tk().pixel_scale();
    const std::vector<std::string> list = words(app_->tk().eval_script("::reach::image_elements"));
    ASSERT_FALSE(list.empty()) << where << ": no image elements";
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
      const std::string& element = list[i];
      const std::string kind =
          element.starts_with("XWSurface") ? "XWSurface" + element.substr(element.find('.')) : element;
      std::vector<double> sizes;
      for (const std::string& px : words(list[i + 1])) sizes.push_back(std::stod(px) / scale);
      ASSERT_EQ(sizes.size(), 4u) << element;
      if (dpi == 96) at_96.emplace(kind, sizes);
      const auto known = at_96.find(kind);
      if (known == at_96.end()) continue;
      for (size_t k = 0; k < sizes.size(); ++k)
        EXPECT_NEAR(sizes[k], known->second[k], 1.0)
            << where << ": " << element << " (picture width, height, border across, down) " << k;
    }
  }

  testing::TempDir home_, runtime_;
  testing::EnvGuard env_;
  std::string shots_;
  std::unique_ptr<ProductImageApp> app_;
};

TEST_F(PageReachTest, EveryPaidControlAndEveryTextShowsAtEveryWindowSizeAndDensity) {
  static std::vector<Desk> desks;
  desks.push_back({"1366x768", 96, true, {}, {}});
  desks.push_back({"1600x900", 96, true, {}, {}});
  desks.push_back({"1920x1080", 96, true, {}, {}});
  // Screens of 144 and 192 dpi with 1.5 and twice the pixels each way of the
  // 96-dpi ones.
  desks.push_back({"2049x1152", 144, false, {}, {}});
  desks.push_back({"2732x1536", 192, true, {}, {}});
  desks.push_back({"3840x2160", 192, true, {}, {}});
  // KESTRUNE_LAYOUT_DESK=<screen>@<dpi> checks that desk alone.
  const char* only = std::getenv("KESTRUNE_LAYOUT_DESK");
  for (Desk& desk : desks) {
    const std::string name = fmt::format("{}@{}", desk.screen, desk.dpi);
    if (only && name != only) continue;
    KESTRUNE_NEED_DISPLAY(open(desk), "no Xvfb with openbox for " << desk.screen);
    std::vector<std::string> sizes = {"max", "min"};
    if (desk.screen == "1920x1080") sizes.push_back("1600x980");

    // Tk's theme elements follow the density as every other size does: the
    // same size in the layout's pixels as on the first 96-dpi screen (a
    // denser desk checked alone has nothing to compare with).
    static std::vector<double> elements_at_96;
    std::vector<double> elements;
    for (const std::string& px : words(app_->tk().eval_script("::reach::element_sizes")))
      elements.push_back(std::stod(px) / app_->tk().pixel_scale());
    if (elements_at_96.empty() && desk.dpi == 96) elements_at_96 = elements;
    if (!elements_at_96.empty()) {
      ASSERT_EQ(elements.size(), elements_at_96.size());
      for (size_t i = 0; i < elements.size(); ++i)
        EXPECT_NEAR(elements[i], elements_at_96[i], 1.0)
            << name << ": theme element " << i
            << " (check box, radio button, scroll bar, combo box arrow, spin box arrow: width, height)";
    }
    if (!desk.pages) {
      check_image_elements(name, desk.dpi);
      app_.reset();
      continue;
    }

    for (const std::string& size : sizes) {
      size_window(size);
      const int screen_width = std::stoi(desk.screen.substr(0, desk.screen.find('x'))) * 96 / desk.dpi;
      check_pages(fmt::format("{}-{}", name, size), size == "max" && screen_width >= 1600);
    }
    check_windows(name);
    // Every page has been shown, and with it every button's own surface.
    check_image_elements(name, desk.dpi);
    app_.reset();
  }
}

}  // namespace
}  // namespace kestrune
