#pragma once
// A finished main window of a benchmark, living in a temporary folder that
// serves as its per-user folders and its runtime folder; the folder goes
// when the window has gone. Needs a display.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "mainwindow/product_image_app.h"
#include "platform/keystore.h"

namespace kestrune::bench {

class TempMainWindow {
 public:
  // `prepare` runs before the window is made, with the per-user entrance
  // folder (where a catalogue copy and its pictures may be written).
  // `dialogs`, when given, answers in place of Tk's modal boxes.
  template <class Prepare>
  TempMainWindow(const std::string& stem, Prepare prepare, std::shared_ptr<ui::Dialogs> dialogs = nullptr) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder");
    dir_ = tmpl;
    ::setenv("APPDATA", (dir_ / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
    prepare(dir_ / "local" / "KestruneAI" / "客户端入口缓存");
    platform::KeyStore::instance().load_from_environment();
    ProductImageApp::Options options;
    options.runtime_dir = dir_ / "app";
    options.dialogs = std::move(dialogs);
    std::filesystem::create_directories(options.runtime_dir);
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    app_->tk().eval({"update"});
  }
  ~TempMainWindow() {
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempMainWindow(const TempMainWindow&) = delete;
  TempMainWindow& operator=(const TempMainWindow&) = delete;

  ProductImageApp& app() { return *app_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ProductImageApp> app_;
};

}  // namespace kestrune::bench
