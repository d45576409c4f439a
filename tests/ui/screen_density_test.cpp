// The layout's scale from the forced variable, the desktop's Xft.dpi and the
// X screen's density, and the two read back from private displays.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cmath>
#include <string>

#include "support/test_support.h"
#include "support/x11_windows.h"
#include "tk_fixture.h"
#include "ui/photo.h"
#include "ui/screen_density.h"

namespace kestrune::ui {
namespace {

TEST(LayoutScale, ForcedThenDesktopThenScreen) {
  struct Case {
    std::optional<std::string_view> forced;
    std::optional<double> xft, screen;
    double scale;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 96, 1},
      {std::nullopt, std::nullopt, 192, 2},
      {std::nullopt, std::nullopt, 100, 1},  // Xvfb's default
      {std::nullopt, std::nullopt, 72, 1},   // never smaller than at 96 dpi
      {std::nullopt, 144, 96, 1.5},          // the desktop's setting wins
      {std::nullopt, 192, 96, 2},
      {std::nullopt, 120, 96, 1.25},
      {std::nullopt, 1000, 96, 4},
      {"2", 96, 96, 2},
      {"1.5", 192, 192, 1.5},
      {"0.75", std::nullopt, 96, 0.75},
      {"abc", 192, 96, 2},  // not a number: as if unset
      {"9", std::nullopt, 96, 1},
      {"", std::nullopt, 192, 2},
      {std::nullopt, std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(layout_scale({c.forced, c.xft, c.screen}), c.scale)
        << (c.forced ? std::string(*c.forced) : "-") << " " << c.xft.value_or(0) << " " << c.screen.value_or(0);
}

TEST(ScreenDensity, ReadFromTheDisplay) {
  testing::PrivateDisplay server("1600x1000x24", 192);
  KESTRUNE_NEED_DISPLAY(server.ok(), "no Xvfb");
  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(screen_dpi(display).has_value());
  EXPECT_NEAR(*screen_dpi(display), 192, 2);
  EXPECT_EQ(xft_dpi(display), std::nullopt);
  // The resources a desktop's settings daemon or xrdb leaves on the root.
  const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
  XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XSync(display, False);
  // The resources are read when a connection opens; the first stays open,
  // since the server starts afresh when its last client leaves.
  Display* second = XOpenDisplay(server.name().c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(xft_dpi(second), 144);
  XCloseDisplay(second);
  XCloseDisplay(display);
}

// At twice the density the program keeps speaking in the layout's pixels:
// what it gives reaches Tk doubled, what Tk reports comes back halved, and
// fonts in points double with it.
TEST(LayoutPixels, GivenDoubledAndReadBackHalved) {
  KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  kestrune::testing::EnvGuard env;
  env.set(UI_SCALE_VARIABLE, "1");
  auto plain = bare_tk();
  const int plain_text = std::stoi(plain->eval_script("font measure {Helvetica 20} 好好好"));
  env.set(UI_SCALE_VARIABLE, "2");
  auto tk = bare_tk();
  ASSERT_EQ(tk->pixel_scale(), 2);
  EXPECT_EQ(tk->px(17), 34);
  tk->eval({"toplevel", ".t"});
  tk->eval({"frame", ".t.f", "-width", 120, "-height", 40, "-borderwidth", 3});
  tk->eval({"pack", ".t.f", "-padx", ui::Obj::list({5, 10}), "-pady", 4});
  tk->eval({"canvas", ".t.c", "-width", 200, "-height", 100, "-highlightthickness", 0});
  tk->eval({"pack", ".t.c"});
  const std::string rect = tk->eval({".t.c", "create", "rectangle", 10, 20, 110, 70, "-width", 2});
  tk->eval({"update", "idletasks"});
  // Tk itself sees screen pixels.
  EXPECT_EQ(tk->eval_script("winfo reqwidth .t.f"), "240");
  EXPECT_EQ(tk->eval_script("pack info .t.f"), "-in .t -anchor center -expand 0 -fill none -ipadx 0 -ipady 0 -padx {10 20} -pady 8 -side top");
  EXPECT_EQ(tk->eval_script(".t.c coords " + rect), "20.0 40.0 220.0 140.0");
  // The program reads the layout's pixels.
  EXPECT_EQ(tk->eval({"winfo", "reqwidth", ".t.f"}), "120");
  EXPECT_EQ(tk->eval({".t.c", "cget", "-width"}), "200");
  EXPECT_EQ(tk->eval({".t.c", "coords", rect}), "10.0 20.0 110.0 70.0");
  const std::string box = tk->eval({".t.c", "bbox", rect});
  EXPECT_EQ(tk->eval_script(".t.c bbox " + rect), "18 38 222 142");
  EXPECT_EQ(box, "9 19 111 71");
  // Fonts in points: twice as wide on the screen, as wide in the layout.
  EXPECT_NEAR(std::stoi(tk->eval_script("font measure {Helvetica 20} 好好好")), 2 * plain_text, 4);
  EXPECT_NEAR(std::stoi(tk->eval({"font", "measure", "Helvetica 20", "好好好"})), plain_text, 2);
  // A binding hands on the event's size in the layout's pixels.
  std::string seen;
  tk->create_command("seen_width", [&seen](const std::vector<std::string>& a) {
    seen = a.at(0);
    return std::string();
  });
  tk->eval({"bind", ".t.c", "<Configure>", ui::Obj::list({"seen_width", "%w"})});
  tk->eval({"event", "generate", ".t.c", "<Configure>", "-width", 300, "-height", 100});
  EXPECT_EQ(seen, "300");
  // Pictures are drawn twice as large and measure as given.
  {
    const Photo picture = Photo::from_rgba(*tk, 3, 2, std::string(3 * 2 * 4, '\x7f'));
    EXPECT_EQ(tk->eval_script("image width " + picture.name()), "6");
    EXPECT_EQ(tk->eval({"image", "height", picture.name()}), "2");
  }
  // Tk keeps the scale with the display, which the other tests of this
  // process share: back to the 96-dpi ratio.
  tk->eval_script("tk scaling [expr {96.0 / 72.0}]");
}

// A theme's image element cuts its picture at its border: given in the
// layout's pixels, the cut lands on the screen at the border times the scale,
// on a picture drawn at the screen's density and shown one for one. A cut
// left at its 96-dpi place ran through the corners' curve on a larger
// picture, and Tk repeated those bits of curve along every edge.
TEST(LayoutPixels, ThemeImageElementsCutTheirPicturesAtTheBorderTimesTheScale) {
  KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  kestrune::testing::EnvGuard env;
  for (const char* scale : {"1", "1.5", "2"}) {
    SCOPED_TRACE(scale);
    env.set(UI_SCALE_VARIABLE, scale);
    auto tk = bare_tk();
    const double s = tk->pixel_scale();
    ASSERT_EQ(s, std::stod(scale));
    const Photo picture = Photo::from_screen_rgba(*tk, 40, 40, std::string(40 * 40 * 4, '\x7f'));
    EXPECT_EQ(tk->eval_script("image width " + picture.name()), "40") << "shown one for one";
    tk->eval({"ttk::style", "element", "create", "Cut.field", "image", picture.name(), "-border", 9, "-sticky",
              "nsew"});
    // The element alone asks for its picture; around a label it adds its
    // border on each side.
    tk->eval_script("ttk::style layout Cut.Alone.TLabel {Cut.field}");
    tk->eval_script("ttk::style layout Cut.Around.TLabel {Cut.field -sticky nswe -children {Label.label -sticky nswe}}");
    tk->eval_script("image create photo cut_inner -width 100 -height 60");
    tk->eval_script("ttk::label .alone -style Cut.Alone.TLabel");
    tk->eval_script("ttk::label .around -style Cut.Around.TLabel -image cut_inner");
    EXPECT_EQ(tk->eval_script("winfo reqwidth .alone"), "40");
    const int border = static_cast<int>(std::lround(9 * s));
    EXPECT_EQ(tk->eval_script("winfo reqwidth .around"), std::to_string(100 + 2 * border));
    EXPECT_EQ(tk->eval_script("winfo reqheight .around"), std::to_string(60 + 2 * border));
    tk->eval_script("destroy .alone .around; image delete cut_inner");
  }
  // Back to the 96-dpi ratio the other tests of this process share.
  env.set(UI_SCALE_VARIABLE, "1");
  bare_tk()->eval_script("tk scaling [expr {96.0 / 72.0}]");
}

}  // namespace
}  // namespace kestrune::ui
