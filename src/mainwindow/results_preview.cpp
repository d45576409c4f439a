// The results pane's live preview: its scrolling and its ring of cards.
#include "mainwindow/product_image_app.h"

namespace kestrune {

void ProductImageApp::update_main_preview_scroll() {
  // The scroll region over the cards comes with the live preview.
}

void ProductImageApp::resize_main_preview(int /*width*/) {
  // Fitting the cards to the canvas's width comes with the live preview.
}

void ProductImageApp::scroll_main_preview(bool /*up*/) {
  // Scrolling the cards comes with the live preview; the wheel already
  // stops at the pane.
}

void ProductImageApp::add_main_preview(const std::filesystem::path& /*path*/) {
  // The cards of saved files come with the live preview.
}

}  // namespace kestrune
