#pragma once
// A main window with only its own title bar and a plain body, for the tests
// of the borderless window.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "mainwindow/chrome/titlebar_names.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/chrome/window_geometry.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_pump.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"

namespace kestrune::testing {

class ChromeWindowTest : public ::testing::Test {
 protected:
  void make() {
    ProductImageApp::Hooks hooks;
    hooks.build_ui = [](ProductImageApp& app) {
      auto& tk = app.tk();
      tk.eval({"grid", "columnconfigure", ".", 0, "-weight", 1});
      tk.eval({"grid", "rowconfigure", ".", 1, "-weight", 1});
      app.chrome().build_custom_titlebar();
      tk.eval({"frame", ".body", "-background", "#101010", "-width", 600, "-height", 400});
      tk.eval({"grid", ".body", "-row", 1, "-column", 0, "-sticky", "nsew"});
    };
    hooks.load_settings_to_ui = [](ProductImageApp&) {};
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = std::make_shared<ui::RecordingDialogs>();
    options.open_file = [](const std::filesystem::path&) {};
    app_ = std::make_unique<ProductImageApp>(std::move(hooks), options);
  }
  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  std::string w(std::string_view name) {
    auto path = app_->widget(name);
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or("");
  }
  int winfo(const char* what, const std::string& path = ".") { return widgets::winfo_int(app_->tk(), what, path); }
  template <class Condition>
  bool pump_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return testing::pump_until(app_->tk(), done, limit);
  }
  void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
  }
  chrome::WindowBox box() { return {winfo("rootx"), winfo("rooty"), winfo("width"), winfo("height")}; }
  // Start-up settled: registered for the taskbar, shown again, maximised once
  // and restored to a known normal geometry, "WxH+X+Y". Settled means drawn
  // there: `wm geometry` reads back what was asked at once, while the window
  // and its rows take their places only once the display has answered, which
  // a loaded machine may delay by far more than any fixed pause.
  void settle_normal(const std::string& geometry = "1300x860+60+40") {
    ASSERT_TRUE(
        pump_until([&] { return app_->chrome().taskbar_style_applied() && app_->chrome().window_maximized(); }));
    ASSERT_TRUE(pump_until([&] { return eval({"winfo", "ismapped", "."}) == "1"; }));
    chrome::WindowBox asked;
    ASSERT_EQ(std::sscanf(geometry.c_str(), "%dx%d+%d+%d", &asked.width, &asked.height, &asked.x, &asked.y), 4)
        << geometry;
    app_->chrome().toggle_window_maximize();
    eval({"wm", "geometry", ".", geometry});
    ASSERT_TRUE(pump_until([&] { return box() == asked; }, std::chrono::seconds(30))) << chrome::geometry_text(box());
    eval({"update", "idletasks"});
  }

  TempDir runtime_;
  std::unique_ptr<ProductImageApp> app_;
};

}  // namespace kestrune::testing
