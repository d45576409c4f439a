// The colours the program answers itself must be the X server's own answers,
// pixel and components, and only the default colour map is answered.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <vector>

#include "ui/true_colour_answers.h"

namespace kestrune::ui {
namespace {

struct OpenDisplay {
  Display* display = XOpenDisplay(nullptr);
  ~OpenDisplay() {
    if (display) XCloseDisplay(display);
  }
};

TEST(TrueColourAnswers, AreTheServersOwnAndCoverOnlyTheDefaultColourMap) {
  OpenDisplay open;
  ASSERT_NE(open.display, nullptr) << "needs a display (xvfb-run)";
  Display* d = open.display;
  const int screen = DefaultScreen(d);
  const Colormap colormap = DefaultColormap(d, screen);
  if (DefaultDepth(d, screen) != 24) {
    // Another depth (xvfb-run's own default is 8 bits) is the server's to answer.
    XColor untouched{.pixel = 7, .red = 0x1234};
    EXPECT_FALSE(known_true_colour(d, colormap, untouched));
    EXPECT_EQ(untouched.pixel, 7u);
    return;
  }

  // Every level of each channel as Tk's photo images ask for it (level * 257),
  // and components whose low bits the server drops.
  std::vector<XColor> asked;
  for (unsigned level = 0; level < 256; ++level) {
    const auto v = static_cast<unsigned short>(level * 257);
    asked.push_back(XColor{.red = v, .green = 0, .blue = 0});
    asked.push_back(XColor{.red = 0, .green = v, .blue = 0});
    asked.push_back(XColor{.red = 0, .green = 0, .blue = v});
  }
  for (unsigned short v : {0x0001, 0x00ff, 0x7f80, 0x80ff, 0xfeff, 0xffff})
    asked.push_back(XColor{.red = v, .green = static_cast<unsigned short>(v ^ 0x5a5a), .blue = 0x1234});

  std::vector<unsigned long> allocated;  // by the server and by the program's XAllocColor
  for (const XColor& colour : asked) {
    XColor server = colour, local = colour, through_xlib = colour;
    ASSERT_TRUE(server_allocated_colour(d, colormap, &server));
    ASSERT_TRUE(known_true_colour(d, colormap, local));
    ASSERT_TRUE(XAllocColor(d, colormap, &through_xlib));
    for (const XColor* answer : {&local, &through_xlib}) {
      EXPECT_EQ(answer->pixel, server.pixel) << std::hex << colour.red << " " << colour.green << " " << colour.blue;
      EXPECT_EQ(answer->red, server.red);
      EXPECT_EQ(answer->green, server.green);
      EXPECT_EQ(answer->blue, server.blue);
    }
    allocated.push_back(server.pixel);
    allocated.push_back(through_xlib.pixel);
  }

  // Freeing what was answered here, and what the server allocated itself (a
  // named colour of the same pixel), raises no error: the server would end
  // the program with BadAccess for a pixel it never allocated.
  XSync(d, False);
  int errors = 0;
  static int* counted = nullptr;
  counted = &errors;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    ++*counted;
    return 0;
  });
  XColor named{}, exact{};
  ASSERT_TRUE(XAllocNamedColor(d, colormap, "white", &named, &exact));
  XColor local{.red = 0xffff, .green = 0xffff, .blue = 0xffff};
  ASSERT_TRUE(XAllocColor(d, colormap, &local));
  ASSERT_EQ(local.pixel, named.pixel);
  allocated.push_back(local.pixel);
  allocated.push_back(named.pixel);
  for (unsigned long pixel : allocated) XFreeColors(d, colormap, &pixel, 1, 0);
  XSync(d, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(errors, 0);

  // A colour map of its own (the server's answer may differ) is left to the server.
  const Colormap own = XCreateColormap(d, RootWindow(d, screen), DefaultVisual(d, screen), AllocNone);
  XColor untouched{.pixel = 7, .red = 0x1234};
  EXPECT_FALSE(known_true_colour(d, own, untouched));
  EXPECT_EQ(untouched.pixel, 7u);
  EXPECT_EQ(untouched.red, 0x1234);
  XFreeColormap(d, own);
}

}  // namespace
}  // namespace kestrune::ui
