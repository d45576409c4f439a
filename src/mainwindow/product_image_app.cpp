#include "mainwindow/product_image_app.h"

#include <algorithm>
#include <cmath>

#include "core/app_identity.h"
#include "core/builtin_service.h"
#include "core/error.h"
#include "core/image_tables.h"
#include "core/settings_file.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/video_models.h"
#include "generation/prompts/builtin_prompts.h"
#include "generation/prompts/product_dimensions.h"
#include "generation/prompts/prompt_assembly.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/app_icon.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/settings/work_modes.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_state.h"
#include "mockups/mockup_browser.h"
#include "mockup_core/mockup_products.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "service/client_context.h"
#include "service/runtime_config.h"
#include "service/task_report_channel.h"
#include "titles/page/title_writer_page.h"
#include "tools/batch_page/batch_image_tool.h"
#include "tools/custom_name/custom_name_batch.h"
#include "tools/custom_name/name_template.h"
#include "tools/table_runner_text.h"
#include "tools/workflows/print_transfer.h"
#include "tools/workflows/transfer_pipeline.h"
// Task page launch.
#include "tools/custom_name/order_document.h"
#include "tools/workflows/transfer_references.h"
#include "ui/desktop_open.h"
#include "widgets/customer_service_items.h"

namespace kestrune {

namespace fs = std::filesystem;
namespace names = window_names;

namespace {

void add_workspace_pages(WorkspaceNeighbours& n, ProductImageApp& app);

// The functions of the libraries the workspace does not link, handed over in
// one record.
WorkspaceNeighbours make_workspace_neighbours(ProductImageApp& app) {
  WorkspaceNeighbours n;
  n.catalog.transfer_install_catalog = tools::transfer_pipeline::install_catalog;
  n.catalog.custom_name_install_catalog = [](ojson& d) { tools::custom_name_batch::install_catalog(d); };
  n.catalog.custom_name_install_extract_catalog = [](ojson& d) {
    tools::custom_name_batch::install_extract_catalog(d);
  };
  n.catalog.support_items = widgets::support_items;
  n.catalog.product_config = mockups::product_config;
  n.catalog.entrance_config = mockups::entrance_config;
  n.validate_template = tools::custom_name_batch::validate_template;
  n.runner_text_prompt_default = std::string(tools::table_runner::RUNNER_TEXT_PROMPT_DEFAULT);
  // Task page filling.
  n.print_transfer_mode = std::string(tools::print_transfer::MODE);
  n.print_transfer_default_prompt = std::string(tools::print_transfer::DEFAULT_PROMPT);
  // Task page launch.
  n.read_orders = [](const std::string& path) { tools::custom_name_batch::read_orders(path); };
  n.references = [](const std::string& folder) { tools::transfer_pipeline::references(folder); };
  add_workspace_pages(n, app);
  return n;
}

// The application's tables are built once, when the first main window is
// made: the provider keys are in the key store by then, and the relay row of
// the provider defaults needs the route block's edit address.
void initialize_application_tables() {
  static bool done = false;
  if (done) return;
  // Builds the route block and then the size and provider tables from it.
  initialize_builtin_service([] { return service::active_runtime_config(); });
  install_video_models(builtin_service()->admin_video_model);
  // The report thread starts with the first task-history write.
  service::install_task_report(service::default_client_context());
  done = true;
}

// A text pane in the look's field colours; one on its way out keeps its own.
void colour_text_pane(ui::Tk& tk, const std::string& pane, const ColourPalette& p, const std::string& cursor) {
  try {
    tk.eval({pane, "configure", "-background", p.field, "-foreground", p.text, "-insertbackground", cursor,
             "-selectbackground", p.select, "-selectforeground", "#ffffff"});
  } catch (const ui::TclError&) {
  }
}

// The built-in prompt controls ask for English when the language box is empty.
std::string output_language(const ui::VariableStore& vars) {
  std::string language = text::strip(vars.get(names::OUTPUT_LANGUAGE_VAR));
  return language.empty() ? std::string("English") : language;
}

}  // namespace

// The log pane is the layout's `log_text`; until the layout made one, lines
// have nowhere to go and are dropped, unless the editor page that holds it is
// still to be built.
class ProductImageApp::Pane : public LogPane {
 public:
  explicit Pane(ProductImageApp& app) : app_(app) {}
  void append(const std::string& line) override {
    // The editor page's pane shows every line once it is built.
    if (!app_.editor_page_built()) {
      app_.pages().hold_log(line);
      return;
    }
    if (auto w = app_.built_widget(names::LOG_TEXT)) app_.tk().eval({*w, "insert", "end", line});
  }
  void scroll_to_end() override {
    if (auto w = app_.built_widget(names::LOG_TEXT)) app_.tk().eval({*w, "see", "end"});
  }

 private:
  ProductImageApp& app_;
};

ProductImageApp::ProductImageApp(Hooks hooks, Options options)
    : tk_((initialize_application_tables(), ui::Tk::create())),
      runtime_dir_(options.runtime_dir.empty() ? platform::runtime_dir() : options.runtime_dir),
      variables_(std::make_unique<ui::TkVariableStore>(*tk_)),
      dialogs_(options.dialogs ? options.dialogs : std::make_shared<ui::TkDialogs>(*tk_)),
      open_file_(options.open_file ? options.open_file : platform::open_with_default_app),
      desktop_opener_(!options.open_file),
      pane_(std::make_unique<Pane>(*this)),
      run_log_(runtime_dir_),
      queues_(WindowQueues::Seams{
          .pane = pane_.get(),
          .variables = variables_.get(),
          .maybe_prompt_pending_update = [this] { run_control_->maybe_prompt_pending_update(); },
          .schedule =
              [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                // A closed window drains nothing more.
                if (tk_->root_exists()) tk_->after(delay, std::move(fn));
              },
      }),
      chrome_(std::make_unique<WindowChrome>(*this)),
      settings_(std::make_unique<WindowSettings>(*this)),
      run_control_(std::make_unique<RunControl>(*this)),
      pages_(std::make_unique<WindowPages>(*this)),
      results_previews_(std::make_unique<ResultsPreviews>(*this)),
      child_windows_(std::make_unique<ChildWindows>(*this)),
      work_modes_(std::make_unique<WorkModes>(*this)) {
  // Tk hands every failing callback here from now on.
  ui::set_callback_error_handler([this](std::exception_ptr e) { report_callback_exception(e); });
  try {
    if (hooks.window_created) hooks.window_created(*tk_);

    settings_->load_file();
    chrome_->set_ui_theme(ui_theme_from_settings(settings_->settings()));

    chrome_->configure_professional_theme();
    tk_->eval({"wm", "title", ".", std::string(APP_TITLE)});
    set_default_window_icon(*tk_, runtime_dir_ / APP_ICON_FILE_NAME);
    int screen_width = std::stoi(tk_->eval({"winfo", "screenwidth", "."}));
    int screen_height = std::stoi(tk_->eval({"winfo", "screenheight", "."}));
    tk_->eval({"wm", "geometry", ".", initial_window_geometry(screen_width, screen_height)});
    tk_->eval({"wm", "minsize", ".", MIN_WINDOW_WIDTH, MIN_WINDOW_HEIGHT});
    chrome_->install_window_chrome();

    settings_->load_provider_state();

    WorkspaceNeighbours neighbours = make_workspace_neighbours(*this);
    pages_->set_entry_catalog(catalog::open_entry_catalog(runtime_dir_, neighbours.catalog,
                                                          [this](std::string_view line) { log(line); }));
    // Free-mockup page: the template browser reads the catalogue and the look of this window.
    neighbours.mockup_browser = [this](ui::Tk& tk, const std::string& parent) {
      mockups::MockupBrowser::Services services;
      services.catalog = pages_->entry_catalog();
      services.theme = [this] { return chrome_->ui_theme(); };
      services.palette = [this](std::string_view key) { return chrome_->theme_palette().get(key).value_or(""); };
      services.workspace_background = [this] {
        VisualWorkspace* workspace = pages_->workspace();
        return workspace ? workspace->workspace_background() : "";
      };
      services.show_home = [this] {
        if (VisualWorkspace* workspace = pages_->workspace()) workspace->show_home();
      };
      services.timers = &timers();
      services.post = [this](std::function<void()> fn) { queues_.queue_ui(std::move(fn)); };
      services.dialogs = &dialogs();
      // The template service, the keeper and the host's files are those of
      // this window's program folder.
      const fs::path program = runtime_dir_;
      services.program_dir = [program] { return program; };
      services.base_url = [program] { return mockups::base_url(program); };
      services.fetch_catalog = [program] { return mockups::fetch_catalog(program); };
      services.download = [program](const fs::path& root, const ojson& item, const mockups::DownloadProgress& progress) {
        return mockups::download(root, item, progress, program);
      };
      auto browser = std::make_shared<mockups::MockupBrowser>(tk, parent, std::move(services));
      std::weak_ptr<mockups::MockupBrowser> weak = browser;
      return NeighbourMockupBrowser{browser->path(), browser->canvas(),
                                    [weak](int width) {
                                      if (auto b = weak.lock()) b->layout(width);
                                    },
                                    [weak] {
                                      if (auto b = weak.lock()) b->render();
                                    },
                                    [weak] {
                                      if (auto b = weak.lock()) b->stop_host();
                                    },
                                    browser};
    };
    pages_->set_neighbours(std::move(neighbours));

    if (hooks.build_ui) {
      hooks.build_ui(*this);
    } else {
      build_ui();
    }
    apply_color_theme(chrome_->ui_theme(), false);
    install_mousewheel_controls();
    install_close_request();
    if (hooks.load_settings_to_ui) {
      hooks.load_settings_to_ui(*this);
    } else {
      load_settings_to_ui();
    }
    window_made_ = true;

    // Timers of equal delay run in the order they are armed.
    tk_->after(std::chrono::milliseconds(120), [this] { chrome_->maximize_on_startup(); });
    queues_.start();
    tk_->after(std::chrono::milliseconds(500), [this] { run_control_->start_visible_update_check(); });
    tk_->after(std::chrono::milliseconds(60000), [this] { run_control_->start_entry_catalog_check(); });
    tk_->after(std::chrono::milliseconds(60000), [this] { run_control_->start_hourly_config_check(); });
  } catch (...) {
    // A window that was never made must not be handed failures.
    ui::set_callback_error_handler({});
    // The workspace cancels its timers as it goes; the timers are members
    // declared after it, so they would otherwise be gone first.
    try {
      pages_->end_workspace();
    } catch (...) {
    }
    throw;
  }
}

ProductImageApp::~ProductImageApp() {
  ui::set_callback_error_handler({});
  try {
    pages_->end_customer_service_card();
    pages_->end_workspace();
    // The photos go while Tk is there; the previews' picture workers end
    // with their part, after the run link is cut, so a run thread asking for
    // the previews' hook always finds them.
    results_previews_->release_photos();
    // Widgets go while everything their bindings reach is still here.
    if (tk_->root_exists()) tk_->eval({"destroy", "."});
  } catch (...) {
  }
  // The run threads reach nothing of the window from here on: the members
  // that end next (the preview runtime, the worker mailbox, the settings)
  // would otherwise be gone under a thread that still holds the link.
  run_control_->cut_run_link();
}

void ProductImageApp::mainloop() { tk_->mainloop(); }

std::vector<std::string> ProductImageApp::gallery_preview_paths() {
  std::vector<std::string> paths;
  paths.reserve(results_previews_->paths().size());
  for (const auto& path : results_previews_->paths()) paths.push_back(path.string());
  return paths;
}

long long ProductImageApp::gallery_preview_revision() { return results_previews_->revision(); }

void ProductImageApp::open_gallery_viewer(const std::string& path) { results_previews_->open_viewer(path); }

void ProductImageApp::set_widget(std::string_view name, std::string path) {
  widgets_.insert_or_assign(std::string(name), std::move(path));
}

std::optional<std::string> ProductImageApp::widget(std::string_view name) {
  if (window_made_ && !pages_->editor_built() && !widgets_.contains(name)) {
    const auto editor = WindowPages::editor_page_widgets();
    if (std::find(editor.begin(), editor.end(), name) != editor.end()) ensure_editor_page();
  }
  return built_widget(name);
}

std::optional<std::string> ProductImageApp::built_widget(std::string_view name) {
  auto it = widgets_.find(name);
  if (it == widgets_.end()) return std::nullopt;
  if (tk_->eval({"winfo", "exists", it->second}) != "1") return std::nullopt;
  return it->second;
}

std::string ProductImageApp::handler(std::string_view stem, std::function<void(const std::vector<std::string>&)> fn) {
  std::string name = tk_->unique_name(std::string(stem));
  tk_->create_command(name, [fn = std::move(fn)](const std::vector<std::string>& args) {
    fn(args);
    return std::string();
  });
  return name;
}

// ---- run logs and callback failures -----------------------------------------

void ProductImageApp::open_run_log_file() { open_reporting(run_log_.file_to_open(), "运行日志"); }

void ProductImageApp::open_reporting(const fs::path& target, std::string_view what) {
  try {
    if (!desktop_opener_) {
      open_file_(target);
      return;
    }
    // The desktop's opener tells only by its exit status whether it took the
    // file; that comes later, on a thread of its own.
    ui::open_reporting(target, what, worker_sender(), ui::open_failure_box(*dialogs_));
  } catch (...) {
    dialogs_->error("打开失败", ui::open_failure_message(what, failure_text(std::current_exception())));
  }
}

void ProductImageApp::report_callback_exception(std::exception_ptr failure) {
  if (callback_exception_active) return;
  callback_exception_active = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{callback_exception_active};
  try {
    std::string detail = format_exception_report(failure);
    fs::path path = run_log_.new_file(RUN_LOG_MODE_CALLBACK_FAILURE);
    run_log_.write(path, detail);
  } catch (...) {
  }
  try {
    log(std::string(ui::CALLBACK_FAILURE_PREFIX) + failure_text(failure));
  } catch (...) {
  }
}

// ---- prompt callables -------------------------------------------------------

std::string ProductImageApp::prepare_builtin_entry_prompt(std::string_view value, std::string_view framework) {
  const ui::VariableStore& vars = *variables_;
  std::string language = output_language(vars);
  std::string size = format_product_dimension_text(text::strip(vars.get(names::BUILTIN_PRODUCT_LENGTH_VAR)),
                                                   text::strip(vars.get(names::BUILTIN_PRODUCT_WIDTH_VAR)),
                                                   text::strip(vars.get(names::BUILTIN_PRODUCT_HEIGHT_VAR)), language);
  std::string filled = apply_builtin_prompt_tokens(value, text::strip(vars.get(names::BUILTIN_PRODUCT_NAME_VAR)), size,
                                                   vars.get(names::BUILTIN_GENERATION_MODE_VAR),
                                                   vars.get(names::BUILTIN_STYLE_VAR), language, true);
  return apply_framework_instruction(filled, framework);
}

std::string ProductImageApp::get_builtin_single_prompt(std::string_view framework) {
  const ui::VariableStore& vars = *variables_;
  auto prompts = build_builtin_prompt_list(vars.get(names::BUILTIN_GENERATION_MODE_VAR),
                                           vars.get(names::BUILTIN_STYLE_VAR), "Amazon A+ 提示词", 1, "", "",
                                           output_language(vars), true, framework);
  return prompts.empty() ? std::string() : prompts.front();
}

// ---- update bar -------------------------------------------------------------

void ProductImageApp::show_global_update_bar() {
  auto frame = widget(names::UPDATE_STATUS_FRAME);
  if (!frame) return;
  tk_->eval({"place", *frame, "-relx", 0.5, "-rely", 1.0, "-anchor", "s", "-relwidth", 0.72, "-height", 42});
  tk_->eval({"raise", *frame});
}

void ProductImageApp::hide_global_update_bar() {
  if (auto frame = widget(names::UPDATE_STATUS_FRAME)) tk_->eval({"place", "forget", *frame});
}

void ProductImageApp::show_update_progress(double value, std::string_view message) {
  show_global_update_bar();
  if (!std::isfinite(value)) throw Error("更新进度不是整数。");
  // A whole number, cut towards zero, then kept within the bar.
  set_update_progress(static_cast<long long>(std::clamp(std::trunc(value), 0.0, 100.0)), message);
}

void ProductImageApp::show_update_progress(std::string_view value, std::string_view message) {
  show_global_update_bar();
  auto number = text::parse_int(value);
  if (!number) throw Error("更新进度不是整数：" + std::string(value));
  set_update_progress(std::clamp<long long>(*number, 0, 100), message);
}

void ProductImageApp::set_update_progress(long long percent, std::string_view message) {
  if (auto bar = widget(names::UPDATE_PROGRESS)) tk_->eval({*bar, "configure", "-value", percent});
  variables_->set(names::UPDATE_STATUS_VAR, message);
}

// ---- look and chrome --------------------------------------------------------

void ProductImageApp::apply_color_theme(std::string_view mode, bool save) {
  // Everything below reads the new mode from the chrome.
  WindowChrome& chrome = *chrome_;
  chrome.set_ui_theme(mode);
  const std::string& ui_theme = chrome.ui_theme();
  const bool light = ui_theme == "light";
  chrome.show_theme_variant();
  const ColourPalette p = chrome.theme_palette(ui_theme);
  const std::string cursor = cursor_colour(light);
  tk_->eval({"option", "add", "*insertBackground", cursor});
  tk_->eval({".", "configure", "-background", p.root});
  chrome.install_rounded_button_styles();
  chrome.install_rounded_field_styles();
  apply_palette_to_styles(*tk_, p, light);
  // Drop-down lists made from now on; the open panes follow below.
  tk_->eval({"option", "add", "*TCombobox*Listbox.background", p.field});
  tk_->eval({"option", "add", "*TCombobox*Listbox.foreground", p.text});
  tk_->eval({"option", "add", "*TCombobox*Listbox.selectBackground", p.select});
  if (auto w = widget(names::COLLECTOR_LOG_BOX)) colour_text_pane(*tk_, *w, p, cursor);
  apply_editor_colours(p);
  if (!pages_->editor_built()) pages_->hold_field_colours(true);
  if (auto bar = widget(names::HEADER_BAR)) {
    // The brand area and the customer-service button come with the bar.
    auto required = [this](std::string_view name) {
      auto w = widget(name);
      if (!w) throw Error("标题栏缺少控件：" + std::string(name));
      return *w;
    };
    for (const std::string& w : {*bar, required(names::HEADER_BRAND), required(names::HEADER_BRAND_INNER)})
      tk_->eval({w, "configure", "-background", p.panel});
    if (auto icon = widget(names::HEADER_ICON_LABEL)) tk_->eval({*icon, "configure", "-background", p.panel});
    const std::string brand = required(names::HEADER_BRAND_LABEL);
    tk_->eval({brand, "configure", "-background", p.panel});
    tk_->eval({brand, "configure", "-foreground", p.text});
    required(names::CUSTOMER_SERVICE_BUTTON);
    widgets::RoundedButton* service = pages_->customer_service_button();
    if (!service) throw Error("标题栏缺少控件：" + std::string(names::CUSTOMER_SERVICE_BUTTON));
    service->set_palette(p.button, p.button_active, p.panel, p.text);
  }
  if (auto canvas = widget(names::MODE_SWITCH)) {
    tk_->eval({*canvas, "configure", "-background", p.panel});
    draw_mode_switch();
  }
  if (auto canvas = widget(names::THEME_SWITCH)) {
    tk_->eval({*canvas, "configure", "-background", p.panel});
    chrome.draw_theme_switch();
  }
  if (VisualWorkspace* workspace = pages_->workspace()) workspace->apply_theme(ui_theme);
  chrome.apply_theme_to_child_windows(p);
  chrome.refresh_button_surfaces();
  chrome.update_custom_titlebar_colors();
  if (widget(names::THEME_SWITCH)) chrome.draw_theme_switch();
  if (save) {
    settings_->set_setting("ui_theme", ui_theme);
    try {
      // Into what the file holds: the window's copy may predate what a run or
      // a close wrote since.
      ojson stored = load_settings(runtime_dir_);
      stored["ui_theme"] = ui_theme;
      save_settings(stored, runtime_dir_);
    } catch (...) {
      // The mode stays applied and in the settings; the next save writes it.
    }
  }
}

void ProductImageApp::apply_editor_colours(const ColourPalette& p) {
  const std::string cursor = cursor_colour(chrome_->ui_theme() == "light");
  for (std::string_view pane : {names::TEXT_PROMPT_TEXT, names::LOG_TEXT, names::VIDEO_LOG_TEXT})
    if (auto w = built_widget(pane)) colour_text_pane(*tk_, *w, p, cursor);
  if (auto editor = built_widget(names::PROMPT_EDITOR)) tk_->eval({*editor, "configure", "-background", p.field});
  pages_->colour_panels(p, [this](WindowPages::Panel which) {
    switch (which) {
      case WindowPages::Panel::prompt_editor: return built_widget(names::PROMPT_EDITOR_PANEL).has_value();
      case WindowPages::Panel::log: return built_widget(names::LOG_PANEL).has_value();
      case WindowPages::Panel::video_log: return built_widget(names::VIDEO_LOG_PANEL).has_value();
    }
    return false;
  });
  if (auto canvas = built_widget(names::MAIN_PREVIEW_CANVAS)) tk_->eval({*canvas, "configure", "-background", p.field});
}

std::string ProductImageApp::current_ui_theme() { return chrome_->ui_theme(); }

std::optional<std::string> ProductImageApp::theme_palette_colour(std::string_view key) {
  return chrome_->theme_palette().get(key);
}

void ProductImageApp::install_mousewheel_controls() { install_mousewheel_bindings(*tk_); }

// Workspace shell.
namespace {

// The title writer and batch tool pages in the workspace's page stack.
void add_workspace_pages(WorkspaceNeighbours& n, ProductImageApp& app) {
  n.title_writer_page = [&app](ui::Tk& tk, const std::string& path, const TitleApiKeys& keys) {
    titles::TitleWriterServices services;
    services.dialogs = &app.dialogs();
    services.program_dir = app.runtime_dir();
    services.post = [&app](std::function<void()> fn) { app.queue_ui_call(std::move(fn)); };
    services.started = [&app] { app.window_settings().save_remembered_folders(); };
    services.current_keys = [&app] {
      const TitleApiKeys now = app.title_api_keys();
      return std::map<std::string, std::string>{{"openai", now.openai}, {"volcengine", now.volcengine}};
    };
    auto page = std::make_shared<titles::TitleWriterPage>(
        tk, path, std::map<std::string, std::string>{{"openai", keys.openai}, {"volcengine", keys.volcengine}},
        services);
    app.pages().set_title_writer_page(page);
    app.window_settings().restore_title_folders(*page);
    return NeighbourPage{page->path(), [page](bool light) { page->apply_theme(light); },
                         [page] { page->reload_models(); }, page};
  };
  n.batch_image_tool_page = [&app](ui::Tk& tk, const std::string& path) {
    tools::BatchToolHost host;
    host.ui_theme = [&app] { return app.chrome().ui_theme(); };
    host.post = [&app](std::function<void()> fn) { app.queue_ui_call(std::move(fn)); };
    host.add_main_preview = [&app](const fs::path& file) { app.results_previews().add(file); };
    host.open_media_preview = [&app](const fs::path& file) { app.results_previews().open_viewer(file); };
    host.report_callback_exception = [&app](std::exception_ptr e) { app.report_callback_exception(e); };
    host.log = [&app](std::string_view line) { app.log(line); };
    host.dialogs = &app.dialogs();
    host.timers = &app.timers();
    auto page = std::make_shared<tools::BatchImageTool>(tk, path, std::move(host));
    return NeighbourPage{page->path(), [page](bool light) { page->apply_theme(light); }, {}, page};
  };
}

}  // namespace

ui::Timers& ProductImageApp::timers() {
  if (!timers_) timers_ = std::make_unique<ui::TclTimers>(*tk_);
  return *timers_;
}

void ProductImageApp::queue_ui_call(std::function<void()> fn) { queue_ui(std::move(fn)); }

std::shared_ptr<catalog::EntryCatalog> ProductImageApp::entrance_catalog() { return pages_->entry_catalog(); }

const WorkspaceNeighbours& ProductImageApp::workspace_neighbours() { return pages_->neighbours(); }


bool ProductImageApp::editor_page_built() const { return pages_->editor_built(); }

void ProductImageApp::open_page_image_collector() { pages_->open_page_image_collector(); }

}  // namespace kestrune
