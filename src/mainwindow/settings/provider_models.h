#pragma once
// The image provider selection of the main window and the user's own model
// names: switching the provider with its remembered key and base address,
// filing the key entry under its provider, the relay's model list, and the
// rules of the model manager dialog. No control opens the dialog or switches
// the provider; they are reached in-process.
//
// The rules are plain functions over plain values, so they run without a
// display; ProductImageApp's members (provider_models.cpp) apply them to the
// window's variables. Keys stay in C++ memory: never in a Tcl variable, a log
// line or a message.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/image_tables.h"
#include "core/json_text.h"
#include "net/http.h"
#include "net/url.h"

namespace kestrune {

// The provider fields of the main window as plain values.
struct ProviderState {
  std::string provider;  // provider_var, as it stands
  std::string api_key;   // api_key_var (memory only)
  std::string base_url;  // base_url_var
  std::string model;     // model_var
  std::string size;      // size_var
  std::string image_ratio;
  std::string image_size_level;
  std::string current_api_key_provider;
  ojson api_keys_by_provider = ojson::object();
  ojson base_urls_by_provider = ojson::object();
};

// True for the four providers of the provider table.
bool is_table_provider(const ProviderDefaults& table, std::string_view provider);

// The key entry's trimmed text filed under the provider it belongs to: the
// current key provider, else the trimmed provider, else the relay; a name
// outside the table files nothing.
void file_key_entry(ProviderState& state, const ProviderDefaults& table);

// The provider's remembered key into the key entry ("" when none), and the
// provider becomes the current key provider, whatever its name.
void load_provider_key(ProviderState& state, std::string_view provider);

// What a switch leaves besides the fields.
struct ProviderSwitch {
  ProviderState state;
  // The ratio and level were reset: the linked pixel size is to be computed
  // again from them.
  bool relink_size = false;
};

// The switch to state.provider: the previous provider's key and base address
// filed (an empty address files the provider's default), the new provider's
// key loaded; for a provider of the table the model moves to its default when
// it is empty or any provider's default, the base address is the provider's
// default (the relay: its remembered one), and "火山引擎" below 1920 x 1920
// pixels takes "1:1 · 方" at "2K". The caller then refreshes the model
// choices and the relay's locks.
ProviderSwitch switch_provider(ProviderState state, const ProviderDefaults& table);

// ---- the relay's model list ----------------------------------------------------

// The relay's address without its API path: trimmed, trailing "/" removed,
// then one of the image or response endpoints cut off its end, else
// everything from the first "/v1/" dropped.
std::string relay_root(std::string_view base_url);

// The two model-list addresses of a relay root, in the order they are asked.
std::vector<std::string> relay_model_list_urls(std::string_view root);

// Names read so far, in the order first met.
struct RelayNames {
  std::vector<std::string> found;
  std::set<std::string> seen;
};

// The reply walk: every object's `model`, `id` and `name` texts (in that
// order), trimmed, non-empty, each once, depth first in reply order. Bare
// texts and numbers give nothing. Recursion is bounded by the nesting a
// parsed reply can have (MAX_JSON_NESTING).
void collect(const ojson& value, RelayNames& names);

// The outcome of the model-list requests.
struct RelayRead {
  std::vector<std::string> found;
  std::string last_failure;  // in public wording; "" when no request failed
};

// What the requests need, snapshotted on the Tk thread.
struct RelayRequest {
  std::vector<std::string> urls;            // relay_model_list_urls
  std::string key;                          // memory only
  std::vector<net::UrlOrigin> key_origins;  // the origins the key may go to
  net::Timeouts timeouts{30, 30};
};

// One GET per address until one gives a name; blocking, worker threads only.
// Never throws: each failure becomes the last failure.
RelayRead read_relay_models(const RelayRequest& request);

// The names of `found` that are neither the relay's built-in names nor in
// `own` appended to `own` in order; returns how many were appended.
std::size_t merge_relay_names(std::vector<std::string>& own, const std::vector<std::string>& found);

// The checks before the requests, in order: the message box that ends the
// read, or nullopt when it may go on.
struct RelayRefusal {
  std::string kind;  // "info" or "warning"
  std::string text;
};
std::optional<RelayRefusal> relay_read_refusal(std::string_view provider, std::string_view base_url,
                                               std::string_view key);

// The texts of the outcome boxes.
std::string relay_no_models_text(std::string_view last_failure);
std::string relay_success_text(std::size_t count);

// ---- the model manager's lists ------------------------------------------------

// A provider's list of own names in `options` (created empty when asked).
std::vector<std::string> own_model_names(const ojson& options, std::string_view provider);
void set_own_model_names(ojson& options, std::string_view provider, const std::vector<std::string>& names);

// Why a name cannot be added: "请输入模型名称。" for a blank one (a warning),
// "这个模型已经存在。" for a built-in or listed one (information); nullopt
// when it may be added.
std::optional<RelayRefusal> add_model_refusal(std::string_view name, std::string_view provider,
                                              const std::vector<std::string>& own);

// The model of a provider when its current one is deleted: its default in the
// table, else the relay's.
std::string provider_default_model(const ProviderDefaults& table, std::string_view provider);

}  // namespace kestrune
