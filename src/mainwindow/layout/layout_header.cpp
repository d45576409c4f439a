// The header bar across the top of the window: the brand block, the work-mode
// switch, the customer-service button and the theme switch.
#include "core/app_identity.h"
#include "mainwindow/preview/fitted_photo.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/work_modes.h"
#include "mainwindow/window_names.h"

namespace kestrune {

namespace names = window_names;
namespace fs = std::filesystem;
using layout::pad;

namespace {

// The brand icon of the installation; the runtime folder is the program's
// own folder outside the tests.
fs::path header_icon_file(const fs::path& runtime_dir) { return runtime_dir / "ui_assets" / "header_icon.png"; }

constexpr int kIconWidth = 36;
constexpr int kIconHeight = 30;

}  // namespace

// Lays the bar out in five grid columns: brand, mode switch, an empty one, customer service, theme
// switch. Each widget is registered with set_widget under its window name once it exists, which is
// how other code finds it.
void WindowPages::build_header(int row_offset) {
  ui::Tk& tk = this->tk();
  const std::string panel(UI_PANEL);

  const std::string bar = ".header_bar";
  tk.eval({"frame", bar, "-background", panel, "-padx", 0, "-pady", 6, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", bar, "-row", row_offset, "-column", 0, "-sticky", "ew", "-padx", 0, "-pady", pad(4, 4)});
  // Column 2 holds no widget and takes all the spare width, which keeps the first two columns at
  // the left edge and the last two at the right.
  tk.eval({"grid", "columnconfigure", bar, 2, "-weight", 1});
  set_widget(names::HEADER_BAR, bar);

  // A fixed 178 x 38 block, whatever it holds, with icon and name centred.
  const std::string brand = bar + ".brand";
  tk.eval({"frame", brand, "-background", panel, "-width", 178, "-height", 38, "-borderwidth", 0,
           "-highlightthickness", 0});
  tk.eval({"grid", brand, "-row", 0, "-column", 0, "-sticky", "w"});
  tk.eval({"grid", "propagate", brand, 0});
  set_widget(names::HEADER_BRAND, brand);
  const std::string inner = brand + ".inner";
  tk.eval({"frame", inner, "-background", panel, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"place", inner, "-relx", 0.5, "-rely", 0.5, "-anchor", "center"});
  set_widget(names::HEADER_BRAND_INNER, inner);

  // A missing icon is no error; one that exists but is no picture fails the
  // window's construction.
  const fs::path icon = header_icon_file(app_.runtime_dir());
  std::error_code ec;
  // With the error code given, a path that cannot be checked counts as missing instead of
  // throwing.
  if (fs::exists(icon, ec)) {
    // The label below gets only the image's name, so the photo object is held in a member and
    // lives on after this method.
    top_logo_photo_ = std::make_unique<ui::Photo>(fitted_photo(tk, icon, kIconWidth, kIconHeight, Alpha::keep));
    const std::string label = inner + ".icon";
    tk.eval({"label", label, "-image", top_logo_photo_->name(), "-background", panel, "-borderwidth", 0});
    tk.eval({"pack", label, "-side", "left", "-padx", pad(0, 5)});
    set_widget(names::HEADER_ICON_LABEL, label);
  }
  const std::string name = inner + ".name";
  tk.eval({"label", name, "-text", "KestruneAI", "-background", panel, "-foreground", "#f2f2f2", "-font",
           layout::font(tk, 11, true)});
  tk.eval({"pack", name, "-side", "left"});
  set_widget(names::HEADER_BRAND_LABEL, name);

  // The starting work mode. It has to be in place when this method returns, because build_ui then
  // draws the mode switch and applies the work mode.
  app_.work_modes().set_home_active(true);
  app_.work_modes().set_other_active(false);
  variables().set(names::WORK_MODE_VAR, "图生图");

  // The two switches: canvases that a click reads by its x position.
  auto header_switch = [&](const char* key, int width, int height, int column, std::function<void(int)> on_click,
                           std::string_view name) {
    const std::string canvas = bar + "." + key;
    tk.eval({"canvas", canvas, "-width", width, "-height", height, "-highlightthickness", 0, "-cursor", "hand2",
             "-background", panel});
    tk.eval({"grid", canvas, "-row", 0, "-column", column, "-padx", pad(0, 12), "-pady", 0});
    // Tk replaces %x with the pointer's distance from the canvas's left edge and passes it as
    // text: a click 300 pixels in arrives as "300" and calls on_click(300). The empty test guards
    // a[0].
    const std::string click = handler(key, [on_click = std::move(on_click)](const auto& a) {
      if (!a.empty()) on_click(std::stoi(a[0]));
    });
    tk.eval({"bind", canvas, "<Button-1>", layout::script(click, {"%x"})});
    set_widget(name, canvas);
  };
  header_switch("mode_switch", 562, 38, 1, [this](int x) { app_.work_modes().select(x); }, names::MODE_SWITCH);

  // Built before the hover, which needs the button's path. The click goes through
  // show_customer_service, which looks at the hover member only when it runs, so this order is
  // harmless.
  customer_service_button_ = std::make_unique<widgets::RoundedButton>(
      tk, bar, "客服", [this] { show_customer_service(); },
      widgets::RoundedButton::Options{.width = 64,
                                      .height = 32,
                                      .bg = "#3a3a3a",
                                      .active = "#4a4a4a",
                                      .font = layout::font(tk, 9, true).str(),
                                      .radius = 8});
  const widgets::RoundedButton& service = *customer_service_button_;
  tk.eval({"grid", service.path(), "-row", 0, "-column", 3, "-sticky", "e", "-padx", pad(0, 10)});
  set_widget(names::CUSTOMER_SERVICE_BUTTON, service.path());
  // The hover pulls its content through these callbacks. The loader and the colours read their
  // source at each call, so they give the catalog entries and the palette of that moment. The
  // resolver instead holds its own copy of entry_catalog_, taken here, so the catalog must be set
  // before the header is built.
  customer_service_hover_ = std::make_unique<widgets::SupportHover>(
      tk, service.path(),
      widgets::SupportHover::Sources{
          .loader = [this] { return customer_service_items(); },
          .resolver =
              [catalog = entry_catalog_](const std::string& image) {
                // Without a catalog the path is empty, matching the empty list that
                // customer_service_items returns then.
                return catalog ? catalog->asset_path(image) : fs::path();
              },
          .picture =
              [this](const fs::path& file) {
                return fitted_photo(this->tk(), file, widgets::SUPPORT_QR_BOX, widgets::SUPPORT_QR_BOX, Alpha::drop);
              },
          .colours =
              [this] {
                const ColourPalette p = app_.chrome().theme_palette();
                return widgets::SupportHover::Colours{p.panel, p.text, p.border};
              },
      });

  // The key "theme_switch" names both the canvas and its click handler, so it must differ from the
  // key of the other switch.
  header_switch("theme_switch", 112, 30, 4, [this](int x) { app_.chrome().select_theme_mode(x); }, names::THEME_SWITCH);
}

}  // namespace kestrune
