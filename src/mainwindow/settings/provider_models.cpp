/*
 * Keeps the key, address and model in step with the chosen provider, reads the relay's model list
 * over the network and runs the dialog for the user's own model names. The rules work on plain
 * values such as ProviderState; WindowSettings copies its variables and members into one, lets a
 * rule change it and writes the result back. A relay read checks its input on the window's thread,
 * sends its requests on a worker and returns through the mailbox, where names are merged and
 * saved. The dialog shares the same stored lists, so a change is stored first and then shown and
 * saved.
 */
#include "mainwindow/settings/provider_models.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "generation/sizes/image_client_sizes.h"
#include "net/session.h"
#include "records/client_messages.h"
#include "core/settings_file.h"
#include "generation/client/image_client.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_names.h"
#include "platform/threads.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace {

// The relay's name doubles as its key in the provider table and in the saved maps, and it stands
// in for a blank provider. Changing the text would cut off entries stored under it.
constexpr std::string_view RELAY = "中转站";
// The smallest picture Volcengine Ark takes: 1920 x 1920.
constexpr long long VOLCENGINE_MIN_PIXELS = 3686400;
// Counted in characters, not bytes, so the cut cannot split a Chinese character in the message.
constexpr std::size_t FAILURE_BODY_CHARS = 300;

// A map that is no object, a missing key and a value that is no string all give an empty text, so
// malformed settings do not throw here.
std::string text_at(const ojson& map, std::string_view key) {
  if (!map.is_object()) return {};
  const auto it = map.find(std::string(key));
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first `count` characters (not bytes) of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  // Each round takes one lead byte and then its continuation bytes, those of the form 10xxxxxx.
  // For "中a" and a count of 1, `i` ends at 3 and the whole first character is returned.
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++seen;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

bool is_table_provider(const ProviderDefaults& table, std::string_view provider) {
  return find_provider_default(table, provider) != nullptr;
}

// Files the key entry under the provider it was loaded for. That name is preferred to `provider`,
// which may already hold a newly chosen one while the entry still shows the former key. A blank
// name falls back to `provider` and then to the relay; a provider outside the table is not filed.
void file_key_entry(ProviderState& state, const ProviderDefaults& table) {
  std::string provider = state.current_api_key_provider;
  if (provider.empty()) provider = text::strip(state.provider);
  if (provider.empty()) provider = std::string(RELAY);
  if (is_table_provider(table, provider)) state.api_keys_by_provider[provider] = text::strip(state.api_key);
}

// Replaces the key entry, with an empty text if none is stored. Whoever still needs the shown key
// has to file it before this call.
void load_provider_key(ProviderState& state, std::string_view provider) {
  state.api_key = text_at(state.api_keys_by_provider, provider);
  state.current_api_key_provider = std::string(provider);
}

// Expects `provider` to name the new choice already, while `current_api_key_provider` and the
// entries still belong to the previous one. It works on its own copy and returns it, so nothing in
// the window changes until the caller applies the result.
ProviderSwitch switch_provider(ProviderState state, const ProviderDefaults& table) {
  ProviderSwitch out;
  // 1. The previous provider keeps what the entries hold.
  const std::string previous = state.current_api_key_provider;
  if (const ProviderDefault* row = previous.empty() ? nullptr : find_provider_default(table, previous)) {
    state.api_keys_by_provider[previous] = text::strip(state.api_key);
    const std::string base = text::strip(state.base_url);
    // A blank address is stored as the provider's default, so a relay address the user cleared
    // comes back as the default and not as an empty entry.
    state.base_urls_by_provider[previous] = base.empty() ? row->base_url : base;
  }
  // 2. The new provider's key.
  const std::string provider = state.provider;
  // This overwrites the key entry and the current provider, so it has to follow step 1, which
  // needs both old values.
  load_provider_key(state, provider);
  const ProviderDefault* row = find_provider_default(table, provider);
  // A provider outside the table still gets its key loaded, but the model, address and size
  // settings stay as they are.
  if (row) {
    // 3. A model that is blank or some provider's default follows the new one.
    const std::string model = text::strip(state.model);
    const bool a_default = std::any_of(table.begin(), table.end(), [&](const ProviderDefault& r) { return r.model == model; });
    if (model.empty() || a_default) state.model = row->model;
    // 4. Only the relay remembers an address of the user's; the others always
    // start from their own.
    if (provider != RELAY) {
      state.base_url = row->base_url;
      state.base_urls_by_provider[provider] = row->base_url;
    } else {
      // The relay's remembered address wins; blanks alone count as nothing remembered.
      const std::string remembered = text::strip(text_at(state.base_urls_by_provider, provider));
      state.base_url = remembered.empty() ? row->base_url : remembered;
    }
    // 5. Volcengine Ark refuses pictures below its minimum.
    if (provider == PROVIDER_VOLCENGINE) {
      // A size that cannot be parsed, such as the automatic ratio's caption, is treated as too
      // small. 1024 x 1024 has 1,048,576 pixels, below 3,686,400, so it is moved to a 2K square.
      const std::optional<long long> pixels = parse_size_pixels(text::strip(state.size));
      if (!pixels || *pixels < VOLCENGINE_MIN_PIXELS) {
        state.image_ratio = "1:1 · 方";
        state.image_size_level = "2K";
        // The size text itself is not changed here. The flag tells the caller to derive it again
        // once the new ratio and level are in their variables.
        out.relink_size = true;
      }
    }
  }
  out.state = std::move(state);
  return out;
}

// ---- the relay's model list ----------------------------------------------------

std::string relay_root(std::string_view base_url) {
  // Trailing slashes go first, or an address such as "host/v1/images/edits/" would match none of
  // the endings. That one gives "host".
  std::string url = text::strip(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  static constexpr std::array<std::string_view, 4> endings = {"/v1/media/generate", "/v1/images/edits",
                                                              "/v1/images/generations", "/v1/responses"};
  for (std::string_view ending : endings)
    if (text::ends_with(url, ending)) return url.substr(0, url.size() - ending.size());
  // Reached when no known ending matched: the address is cut at the first "/v1/". The endings are
  // tried earlier because they cut just the tail, so "host/v1/a/v1/responses" keeps "host/v1/a".
  if (const std::size_t at = url.find("/v1/"); at != std::string::npos) return url.substr(0, at);
  return url;
}

// The order matters: read_relay_models stops at the first address that yields names, so the wider
// query is asked when the image-only one gave none.
std::vector<std::string> relay_model_list_urls(std::string_view root) {
  std::string base(root);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {base + "/v1/skills/models?type=image", base + "/v1/skills/models?type=image,video,audio"};
}

// Walks the whole reply without assuming its layout and takes the text under any of the three keys
// at any depth. {"data":[{"id":"a","name":"b"}]} gives "a" and then "b". Names keep the order in
// which they are met; `seen` drops repeats, also across two replies sharing one RelayNames.
void collect(const ojson& value, RelayNames& names) {
  if (value.is_object()) {
    for (const char* key : {"model", "id", "name"}) {
      const auto it = value.find(key);
      if (it == value.end() || !it->is_string()) continue;
      std::string name = text::strip(it->get<std::string>());
      if (!name.empty() && names.seen.insert(name).second) names.found.push_back(std::move(name));
    }
    for (const auto& member : value) collect(member, names);
  } else if (value.is_array()) {
    for (const auto& item : value) collect(item, names);
  }
}

// Runs on the worker thread and therefore works from its request alone, without Tk or the window's
// members. A failing address is noted and the next one tried; a later failure replaces an earlier
// one.
RelayRead read_relay_models(const RelayRequest& request) {
  RelayNames names;
  RelayRead out;
  const std::vector<std::string> keys = secret_keys({request.key});
  const net::Session session(request.key_origins);
  for (const std::string& url : request.urls) {
    try {
      net::Request get;
      get.url = url;
      get.headers = {{"Authorization", "Bearer " + request.key}};
      get.timeout = request.timeouts;
      get.body_limit = net::JSON_BODY_LIMIT;
      net::Response response = session.send(std::move(get));
      // Masking comes before both uses of the body, so a key echoed by the service reaches neither
      // the failure text nor the collected names.
      mask_keys_in_place(response.body, keys);
      if (response.status >= 400) {
        out.last_failure = fmt::format("HTTP {}: {}", response.status, first_characters(response.body, FAILURE_BODY_CHARS));
        continue;
      }
      collect(response.json(), names);
    } catch (...) {
      // No address or key reaches the box.
      out.last_failure = mask_keys(public_display_text(std::current_exception()), keys);
      continue;
    }
    // A failure noted for the first address may remain in the result although the second one gave
    // names, so callers have to look at `found` first.
    if (!names.found.empty()) break;
  }
  out.found = std::move(names.found);
  return out;
}

// Appends the names that are neither built in nor already in `own`, keeping the existing order,
// and returns how many were added. If no name is built in, `own` holding "a" and `found` holding
// "a" and "b" end as "a", "b" with a result of 1.
std::size_t merge_relay_names(std::vector<std::string>& own, const std::vector<std::string>& found) {
  const auto builtin = builtin_model_options_for(RELAY);
  std::size_t appended = 0;
  for (const std::string& name : found) {
    if (std::find(builtin.begin(), builtin.end(), name) != builtin.end()) continue;
    if (std::find(own.begin(), own.end(), name) != own.end()) continue;
    own.push_back(name);
    ++appended;
  }
  return appended;
}

// The checks run from the general to the particular and the first one that fails is reported. The
// `kind` picks the message box, information or warning.
std::optional<RelayRefusal> relay_read_refusal(std::string_view provider, std::string_view base_url,
                                               std::string_view key) {
  if (provider != RELAY) return RelayRefusal{"info", "只有当前兼容接口支持一键读取模型。"};
  if (text::strip(base_url).empty()) return RelayRefusal{"warning", "请先填写接口地址。"};
  if (text::strip(key).empty()) return RelayRefusal{"warning", "请先填写接口 API Key。"};
  // An address can be filled in and still have no root: "/v1/responses" alone is cut down to an
  // empty text.
  if (relay_root(base_url).empty()) return RelayRefusal{"warning", "无法识别接口根地址，请检查接口地址。"};
  return std::nullopt;
}

// The failure is empty when the service answered without an error but its reply held no names.
std::string relay_no_models_text(std::string_view last_failure) {
  return "没有读取到模型列表。你仍然可以手动输入模型名。\n原因：" +
         (last_failure.empty() ? std::string("未知错误") : std::string(last_failure));
}

std::string relay_success_text(std::size_t count) { return fmt::format("已读取 {} 个模型，并加入模型列表。", count); }

// ---- the model manager's lists ------------------------------------------------

std::vector<std::string> own_model_names(const ojson& options, std::string_view provider) {
  // Anything but a list of texts under the provider is passed over, so damaged settings read as an
  // empty or shorter list.
  std::vector<std::string> out;
  if (!options.is_object()) return out;
  const auto it = options.find(std::string(provider));
  if (it == options.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// A value that is no object is replaced by a fresh one. The provider's list is overwritten as a
// whole, so callers pass the complete list and not just the additions.
void set_own_model_names(ojson& options, std::string_view provider, const std::vector<std::string>& names) {
  if (!options.is_object()) options = ojson::object();
  ojson list = ojson::array();
  for (const auto& name : names) list.push_back(name);
  options[std::string(provider)] = std::move(list);
}

// The name is trimmed before it is compared, but `own` is compared as stored, so callers should
// add trimmed names.
std::optional<RelayRefusal> add_model_refusal(std::string_view name, std::string_view provider,
                                              const std::vector<std::string>& own) {
  const std::string stripped = text::strip(name);
  if (stripped.empty()) return RelayRefusal{"warning", "请输入模型名称。"};
  const auto builtin = builtin_model_options_for(provider);
  if (std::find(builtin.begin(), builtin.end(), stripped) != builtin.end() ||
      std::find(own.begin(), own.end(), stripped) != own.end())
    return RelayRefusal{"info", "这个模型已经存在。"};
  return std::nullopt;
}

// An unlisted provider gets the relay's default model, and without a relay row the result is
// empty.
std::string provider_default_model(const ProviderDefaults& table, std::string_view provider) {
  const ProviderDefault* row = find_provider_default(table, provider);
  if (!row) row = find_provider_default(table, RELAY);
  return row ? row->model : std::string();
}


// ---- the window's settings part ---- ------------------------------------------------

namespace names = window_names;

// Takes a snapshot from two places: the Tk variables the user edits and the members that hold the
// keys and the maps. Rules change the copy, and apply_provider_state has to be called for their
// result to count.
ProviderState WindowSettings::provider_state() {
  ui::VariableStore& vars = app_.variables();
  ProviderState s;
  s.provider = vars.get(names::PROVIDER_VAR);
  s.api_key = api_key_var_;
  s.base_url = vars.get(names::BASE_URL_VAR);
  s.model = vars.get(names::MODEL_VAR);
  s.size = vars.get(names::SIZE_VAR);
  s.image_ratio = vars.get(names::IMAGE_RATIO_VAR);
  s.image_size_level = vars.get(names::IMAGE_SIZE_LEVEL_VAR);
  s.current_api_key_provider = current_api_key_provider_;
  s.api_keys_by_provider = api_keys_by_provider_;
  s.base_urls_by_provider = base_urls_by_provider_;
  return s;
}

// Writes back only what differs, so that no variable trace runs for nothing.
void WindowSettings::apply_provider_state(const ProviderState& s) {
  // The provider and the size are not written back. The provider is the input of these rules, and
  // the size is derived from the ratio and level by update_linked_image_size.
  ui::VariableStore& vars = app_.variables();
  auto set = [&vars](std::string_view var, const std::string& value) {
    if (vars.get(var) != value) vars.set(var, value);
  };
  set(names::BASE_URL_VAR, s.base_url);
  set(names::MODEL_VAR, s.model);
  set(names::IMAGE_RATIO_VAR, s.image_ratio);
  set(names::IMAGE_SIZE_LEVEL_VAR, s.image_size_level);
  api_key_var_ = s.api_key;
  current_api_key_provider_ = s.current_api_key_provider;
  api_keys_by_provider_ = s.api_keys_by_provider;
  base_urls_by_provider_ = s.base_urls_by_provider;
}

namespace {

// Every origin the relay route's key may go to: the addresses of the active
// image route and the relay row of the provider table.
std::vector<net::UrlOrigin> relay_key_origins() {
  const auto service = builtin_service();
  std::vector<std::string> addresses = active_route_addresses(*service);
  if (const ProviderDefault* row = find_provider_default(*provider_defaults(), RELAY)) addresses.push_back(row->base_url);
  return net::origins_of(addresses);
}

}  // namespace

std::vector<std::string> WindowSettings::own_models(std::string_view provider) const {
  return own_model_names(custom_model_options_, provider);
}

void WindowSettings::set_own_models(std::string_view provider, const std::vector<std::string>& names) {
  set_own_model_names(custom_model_options_, provider, names);
}

// Does not file the key now shown; save_current_api_key_to_provider_map has to run first if it is
// to be kept.
void WindowSettings::load_api_key_for_provider(const std::string& provider) {
  ProviderState s = provider_state();
  load_provider_key(s, provider);
  apply_provider_state(s);
}

void WindowSettings::save_current_api_key_to_provider_map() {
  ProviderState s = provider_state();
  file_key_entry(s, *provider_defaults());
  apply_provider_state(s);
}

// The order is needed: the new state goes into the variables first, because the size is recomputed
// from the ratio and level held there. The model options are refreshed after that, for the new
// provider.
void WindowSettings::on_provider_change() {
  const ProviderSwitch changed = switch_provider(provider_state(), *provider_defaults());
  apply_provider_state(changed.state);
  if (changed.relink_size) app_.update_linked_image_size();
  refresh_model_options(changed.state.provider, true);
  update_provider_locked_options();
}

void WindowSettings::toggle_key() {
  if (!api_entry_) return;
  try {
    if (app_.tk().eval({"winfo", "exists", *api_entry_}) != "1") return;
    // An empty -show makes the entry display its text plainly; "*" draws a star for each
    // character.
    const bool show = app_.variables().get(names::SHOW_KEY_VAR) == "1";
    app_.tk().eval({*api_entry_, "configure", "-show", show ? "" : "*"});
  } catch (const std::exception&) {
    // A toggle never fails: a key entry that refuses stays as it is.
  }
}

// The collected settings replace the ones in memory after the save has returned, so a save that
// throws leaves `settings_` as it was.
void WindowSettings::save_models_only() {
  ojson collected = collect();
  save_settings(collected, app_.runtime_dir());
  settings_ = std::move(collected);
}

// Starts a read and returns without waiting for it. On a refusal the message is shown and
// `on_done` runs before this returns; otherwise it runs later from the mailbox. Callers have to
// cope with both, and with no call at all if the window closes first.
void WindowSettings::fetch_relay_models(const std::string& provider, std::function<void()> on_done) {
  const std::function<void()> done = [on_done] {
    if (on_done) on_done();
  };
  // The address and key are read here, on the window's thread, and travel as copies in the
  // request, so the worker never touches a Tk variable.
  const std::string base_url = text::strip(app_.variables().get(names::BASE_URL_VAR));
  const std::string key = text::strip(api_key_var_);
  if (const auto refusal = relay_read_refusal(provider, base_url, key)) {
    if (refusal->kind == "info") {
      app_.dialogs().info("提示", refusal->text);
    } else {
      app_.dialogs().warning("提示", refusal->text);
    }
    done();
    return;
  }
  RelayRequest request;
  request.urls = relay_model_list_urls(relay_root(base_url));
  request.key = key;
  request.key_origins = relay_key_origins();
  request.timeouts = {relay_list_connect_timeout_, relay_list_read_timeout_};
  // The window's mailbox ends before this part does: a reply posted after
  // that never runs.
  const ui::Mailbox::Sender sender = app_.worker_sender();
  platform::spawn_daemon("relay-models", [this, sender, request = std::move(request), done]() mutable {
    RelayRead read = read_relay_models(request);
    request.key.clear();
    // The reply is posted instead of handled on the worker, because settling it changes Tk
    // variables, widgets and the settings.
    sender.post([this, read = std::move(read), done] {
      std::exception_ptr failure;
      try {
        settle_relay_read(read);
      } catch (...) {
        // The exception is held back so that `done` runs first; otherwise a failed save would
        // leave the dialog's buttons disabled. It is thrown again afterwards, for the mailbox to
        // deal with.
        failure = std::current_exception();
      }
      // The caller learns that the read ended, whatever happened.
      done();
      if (failure) std::rethrow_exception(failure);
    });
  });
}

void WindowSettings::set_relay_list_timeouts(double connect, double read) {
  relay_list_connect_timeout_ = connect;
  relay_list_read_timeout_ = read;
}

// An empty result shows the reason and changes nothing. Otherwise the names are merged and stored
// before the options are refreshed, and the save comes after the last change so that it takes in
// all of them.
void WindowSettings::settle_relay_read(const RelayRead& read) {
  if (read.found.empty()) {
    app_.dialogs().warning("提示", relay_no_models_text(read.last_failure));
    return;
  }
  // The names are filed under the relay by name and not under the provider now chosen, since the
  // user may have switched while the read was running.
  std::vector<std::string> own = own_model_names(custom_model_options_, RELAY);
  merge_relay_names(own, read.found);
  set_own_model_names(custom_model_options_, RELAY, own);
  refresh_model_options(RELAY, true);
  app_.variables().set(names::COST_MODE_VAR, "标准批量模式");
  app_.variables().set(names::GENERATION_MODE_VAR, "实时生成");
  // Each box is an optional path, so one that is not built is skipped.
  for (const auto* box : {&app_.pages().cost_mode_box(), &app_.pages().generation_mode_box()})
    if (*box && !(*box)->empty()) app_.tk().eval({**box, "configure", "-state", "disabled"});
  save_models_only();
  // The message counts the distinct names read, including those that were already listed, so it
  // can exceed the number added.
  app_.dialogs().info("成功", relay_success_text(read.found.size()));
}

// ---- the model manager dialog -------------------------------------------------

namespace {

// What the dialog's buttons share. It is owned through shared_ptr by their commands; `app` and
// `settings` are plain references and have to outlive it. The names themselves live in the
// settings, and the list boxes just show them.
struct ModelManager {
  ProductImageApp& app;
  WindowSettings& settings;
  std::string provider;
  std::string top, builtin_list, custom_list, entry_var;
  std::vector<std::string> buttons;

  ui::Tk& tk() { return app.tk(); }
  bool alive() { return tk().eval({"winfo", "exists", top}) == "1"; }

  void fill_custom_rows() {
    tk().eval({custom_list, "delete", 0, "end"});
    ui::Words insert = {custom_list, "insert", "end"};
    for (const std::string& name : settings.own_models(provider)) insert.emplace_back(name);
    // The first three words are the insert command itself, so a size of 3 means there are no names
    // and nothing to insert.
    if (insert.size() > 3) tk().eval(insert);
  }

  // Brings the list box, the main window's model choices and the settings file in line with the
  // stored list. It does not store anything in the list itself, so set_own_models has to be called
  // first.
  void refresh_custom_list() {
    fill_custom_rows();
    settings.refresh_model_options(provider, true);
    settings.save_models_only();
  }

  std::optional<std::size_t> first_selected(const std::string& list) {
    // Tk answers with the selected row numbers as a list, empty when nothing is selected.
    const auto rows = widgets::split_words(tk().eval({list, "curselection"}));
    if (rows.empty()) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(rows.front()));
  }

  // On success the new name also becomes the main window's model. That is written before the
  // refresh, so the save at its end takes in both the list and the choice.
  void add_model() {
    const std::string name = text::strip(app.variables().get(entry_var));
    std::vector<std::string> own = settings.own_models(provider);
    if (const auto refusal = add_model_refusal(name, provider, own)) {
      if (refusal->kind == "warning") {
        app.dialogs().warning("提示", refusal->text);
      } else {
        // The provider's list exists from now on, empty or not.
        settings.set_own_models(provider, own);
        app.dialogs().info("提示", refusal->text);
      }
      return;
    }
    own.push_back(name);
    settings.set_own_models(provider, own);
    app.variables().set(names::MODEL_VAR, name);
    refresh_custom_list();
  }

  void delete_selected() {
    const std::optional<std::size_t> row = first_selected(custom_list);
    if (!row) {
      app.dialogs().warning("提示", "请先选择要删除的自定义模型。");
      return;
    }
    // The name the user sees, not the position: another dialog may have
    // changed the list since this box was filled.
    const std::string shown = tk().eval({custom_list, "get", static_cast<long long>(*row)});
    std::vector<std::string> own = settings.own_models(provider);
    const auto it = std::find(own.begin(), own.end(), shown);
    // The name is gone from the stored list, so the box was out of date: it is filled again, and
    // nothing is deleted or saved.
    if (it == own.end()) {
      fill_custom_rows();
      return;
    }
    own.erase(it);
    settings.set_own_models(provider, own);
    // Deleting the model in use would leave the window with a name that is no longer listed, so it
    // falls back to the provider's default.
    if (text::strip(app.variables().get(names::MODEL_VAR)) == shown)
      app.variables().set(names::MODEL_VAR, provider_default_model(*provider_defaults(), provider));
    refresh_custom_list();
  }

  void use_builtin() {
    const std::optional<std::size_t> row = first_selected(builtin_list);
    if (!row) return;
    // The name has to be read before the dialog is destroyed, as the list box goes with it.
    app.variables().set(names::MODEL_VAR, tk().eval({builtin_list, "get", static_cast<long long>(*row)}));
    tk().eval({"destroy", top});
  }

  void set_buttons_state(const char* state) {
    for (const std::string& button : buttons)
      if (tk().eval({"winfo", "exists", button}) == "1") tk().eval({button, "configure", "-state", state});
  }

  // The buttons are disabled so that no second read starts from this dialog while one runs. If the
  // read is refused, the callback enables them again before this returns.
  static void relay_read(const std::shared_ptr<ModelManager>& self) {
    self->set_buttons_state("disabled");
    // A weak pointer, so a pending read does not keep the state of a closed dialog alive. The
    // callback checks the window as well, because the object may outlive it for a moment.
    std::weak_ptr<ModelManager> weak = self;
    self->settings.fetch_relay_models(self->provider, [weak] {
      const auto me = weak.lock();
      if (!me || !me->alive()) return;
      me->set_buttons_state("normal");
      // settle_relay_read has already changed the stored list, but this dialog's box still shows
      // the old rows.
      me->refresh_custom_list();
    });
  }
};

}  // namespace

// Opens the dialog for the provider chosen at this moment and returns its window path at once. A
// later switch in the main window does not change which provider's list it edits.
std::string WindowSettings::manage_models_dialog() {
  ui::Tk& tk = app_.tk();
  ui::VariableStore& vars = app_.variables();
  std::string provider = text::strip(vars.get(names::PROVIDER_VAR));
  if (provider.empty()) provider = std::string(RELAY);
  auto m = std::make_shared<ModelManager>(ModelManager{app_, *this, provider, {}, {}, {}, {}, {}});
  m->top = widgets::child_path(".", "modelmanager");
  const std::string& top = m->top;
  tk.eval({"toplevel", top});
  // The provider's name only in its customer-facing form ("中转站" reads "服务").
  const std::string display = public_display_text(provider);
  tk.eval({"wm", "title", top, "管理模型 - " + display});
  tk.eval({"wm", "geometry", top, "720x520"});
  tk.eval({"wm", "transient", top, "."});
  tk.eval({"grid", "columnconfigure", top, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", top, 1, "-weight", 1});

  tk.eval({"ttk::label", top + ".header", "-foreground", "#a6a6a6", "-text",
           "当前接口：" + display + "。可新增你自己的模型名称，也可删除自己新增的模型。当前兼容接口还支持一键读取远端模型列表。"});
  tk.eval({"grid", top + ".header", "-row", 0, "-column", 0, "-sticky", "w", "-padx", 12, "-pady", ui::Obj::list({12, 8})});

  const std::string lists = top + ".lists";
  tk.eval({"ttk::frame", lists});
  tk.eval({"grid", lists, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 12, "-pady", 6});
  tk.eval({"grid", "columnconfigure", lists, 0, "-weight", 1});
  tk.eval({"grid", "columnconfigure", lists, 1, "-weight", 1});
  tk.eval({"grid", "rowconfigure", lists, 1, "-weight", 1});
  tk.eval({"ttk::label", lists + ".builtin_caption", "-text", "系统内置模型"});
  tk.eval({"grid", lists + ".builtin_caption", "-row", 0, "-column", 0, "-sticky", "w"});
  tk.eval({"ttk::label", lists + ".custom_caption", "-text", "你新增的模型"});
  tk.eval({"grid", lists + ".custom_caption", "-row", 0, "-column", 1, "-sticky", "w"});
  m->builtin_list = lists + ".builtin";
  m->custom_list = lists + ".custom";
  // With Tk's default, selecting in one list box clears the selection in the other; turning
  // -exportselection off lets the two lists keep their own.
  for (const std::string* list : {&m->builtin_list, &m->custom_list})
    tk.eval({"listbox", *list, "-exportselection", 0});
  tk.eval({"grid", m->builtin_list, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", ui::Obj::list({0, 6})});
  tk.eval({"grid", m->custom_list, "-row", 1, "-column", 1, "-sticky", "nsew", "-padx", ui::Obj::list({6, 0})});
  ui::Words builtin_rows = {m->builtin_list, "insert", "end"};
  for (std::string_view name : builtin_model_options_for(provider)) builtin_rows.emplace_back(name);
  if (builtin_rows.size() > 3) tk.eval(builtin_rows);
  m->fill_custom_rows();

  const std::string form = top + ".form";
  tk.eval({"ttk::frame", form});
  tk.eval({"grid", form, "-row", 2, "-column", 0, "-sticky", "ew", "-padx", 12, "-pady", ui::Obj::list({6, 12})});
  tk.eval({"grid", "columnconfigure", form, 1, "-weight", 1});
  tk.eval({"ttk::label", form + ".caption", "-text", "新增模型"});
  tk.eval({"grid", form + ".caption", "-row", 0, "-column", 0, "-sticky", "w"});
  // A variable of this dialog alone, named after it.
  m->entry_var = "new_model_var" + top;
  // Starts with the model now in use, so a name typed in the main window can be added to the list
  // directly.
  vars.set(m->entry_var, text::strip(vars.get(names::MODEL_VAR)));
  tk.eval({"ttk::entry", form + ".entry", "-textvariable", m->entry_var});
  tk.eval({"grid", form + ".entry", "-row", 0, "-column", 1, "-sticky", "ew", "-padx", 8});
  const std::string row = form + ".buttons";
  tk.eval({"ttk::frame", row});
  tk.eval({"grid", row, "-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", ui::Obj::list({10, 0})});

  struct Button {
    const char* name;
    const char* text;
    std::function<void()> action;
  };
  // Each action holds `m`, which keeps the dialog's state alive after this function returns, for
  // as long as one of the button commands exists.
  std::vector<Button> spec = {
      {"add", "新增到列表", [m] { m->add_model(); }},
      {"delete", "删除选中自定义模型", [m] { m->delete_selected(); }},
      {"use", "使用选中的内置模型", [m] { m->use_builtin(); }},
  };
  if (provider == RELAY) spec.push_back({"relay", "从接口读取模型", [m] { ModelManager::relay_read(m); }});
  const std::string top_path = top;
  // Captures a copy of the path, because `top` refers to a member of `m`, which this action does
  // not hold.
  spec.push_back({"close", "关闭", [&tk, top_path] { tk.eval({"destroy", top_path}); }});
  bool first = true;
  for (Button& b : spec) {
    const std::string path = row + "." + b.name;
    tk.eval({"ttk::button", path, "-text", b.text});
    // Each command goes with its own button (a toplevel's <Destroy> fires
    // for every child, which would remove a command bound there again).
    const std::string command = widgets::widget_command(tk, path, std::string("model_manager_") + b.name,
                                                        [action = std::move(b.action)](const auto&) {
                                                          action();
                                                          return std::string();
                                                        });
    tk.eval({path, "configure", "-command", command});
    tk.eval({"pack", path, "-side", "left", "-padx", ui::Obj::list({first ? 0 : 8, 0})});
    // The paths are collected for set_buttons_state, which disables and enables the whole row, the
    // close button included, around a relay read.
    m->buttons.push_back(path);
    first = false;
  }
  return top;
}

}  // namespace kestrune
