/*
 * Translates between the saved settings object and the window's control variables, in both
 * directions. load() fills the variables from JSON, repairing or defaulting what it reads;
 * collect() reads them back, clamps them and adds the task page's state. Both overwrite the
 * provider, address and model controls with a snapshot of the built-in image service taken when
 * the model was constructed, so stored values for those have no effect. The prompt text travels
 * through the window's per-mode buffers, which have to be filled before load() runs. A family
 * change is the one path here that writes the settings file itself.
 */
#include "mainwindow/settings/settings_mapping.h"

#include <algorithm>
#include <cmath>

#include "core/builtin_service.h"
#include "core/credential_env.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/prompt_library.h"
#include "core/settings_file.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/video_models.h"
#include "generation/client/image_client_family.h"
#include "generation/prompts/builtin_prompts.h"
#include "generation/prompts/product_dimensions.h"
#include "generation/prompts/prompt_assembly.h"
#include "generation/prompts/prompt_list.h"
#include "generation/sizes/size_model.h"
#include "mainwindow/video_window/video_window_rules.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_state.h"
#include "platform/keystore.h"
#include "tools/runner_half_sizes.h"

namespace kestrune {

namespace names = window_names;

namespace {

// This text is both the default for "ref_mode" and the value collect() compares against to fix
// "max_refs" at 1, so the control has to use exactly the same spelling.
constexpr std::string_view kSingleReference = "单参考图";
constexpr std::string_view kDefaultStorageMode = "总文件夹";
// Values load() accepts for "storage_mode"; any other stored text is replaced by the default
// above.
constexpr std::string_view kStorageModes[] = {"单独文件夹", "总文件夹", "无文件夹"};
constexpr std::string_view kSimilarities[] = {"无", "高", "中", "低"};
// These two variables need not exist in the store, so collect() reads them through text_var_or,
// which supplies a default instead.
constexpr std::string_view kRunnerTextModeVar = "runner_text_mode_var";
constexpr std::string_view kRunnerTextLayoutVar = "runner_text_layout_var";

// Exact comparison without trimming: a stored choice with a stray space counts as unlisted, and
// load() then falls back to a default.
template <class List>
bool listed(const List& list, std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The stored member as a variable's text, or `fallback` when the key is
// missing; a present member is used as stored, also when it is empty.
std::string stored_or(const ojson& settings, std::string_view key, std::string_view fallback) {
  const ojson* v = settings_value(settings, key);
  return v ? settings_variable_text(*v) : std::string(fallback);
}

// A stored whole number, cut toward zero; the default when the key is missing
// or its value reads as no whole number (a hand-edited file never stops the
// start).
long long stored_whole(const ojson& settings, std::string_view key, long long fallback) {
  const ojson* v = settings_value(settings, key);
  if (!v) return fallback;
  try {
    return json_whole_number(*v, key);
  } catch (const Error&) {
    return fallback;
  }
}

// Numbers are taken as they are, true and false become 1.0 and 0.0, and text goes through
// parse_float. Null, arrays, objects and unreadable text give the fallback, so this does not stop
// a load over a badly typed value.
double stored_real(const ojson& settings, std::string_view key, double fallback) {
  const ojson* v = settings_value(settings, key);
  if (!v) return fallback;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    if (auto parsed = text::parse_float(v->get<std::string>())) return *parsed;
  }
  return fallback;
}

// The overloads follow the return types of stored_whole and stored_real: a whole 3 shows as "3", a
// real 1.0 as "1.0".
std::string number_text(long long n) { return std::to_string(n); }
// A real number as a floating-point variable shows it ("1.0", "2.5").
std::string number_text(double n) { return ojson(n).dump(); }

// An integer variable's value: a whole number, or a decimal number cut toward
// zero, with surrounding white space; anything else fails the collection.
long long whole_variable(const ui::VariableStore& vars, std::string_view var) {
  std::string value = vars.get(var);
  // Whole numbers are tried first because a detour through double would lose digits above 2^53.
  // "7" returns here; "7.9" goes on to the next step and becomes 7, "-7.9" becomes -7.
  if (auto n = text::parse_int(value)) return *n;
  // Casting a double outside the range of long long is undefined behaviour. The limit of 9.0e18
  // sits just under the type's maximum of about 9.22e18, and the finite test keeps out infinities
  // and NaN.
  if (auto d = text::parse_float(value); d && std::isfinite(*d) && std::fabs(*d) < 9.0e18)
    return static_cast<long long>(std::trunc(*d));
  throw Error("“" + text::strip(value) + "”不是整数，请填写整数。", {.kinds = kinds_of(Kind::wrong_type)});
}

// A GIF field: empty (null) when blank, else its whole number.
ojson optional_whole(const ui::VariableStore& vars, std::string_view var) {
  // Stricter than whole_variable: "2.5" is refused here, not cut to 2. Blank is a legal answer and
  // is saved as null.
  std::string value = text::strip(vars.get(var));
  if (value.empty()) return nullptr;
  if (auto n = text::parse_int(value)) return *n;
  throw Error("“" + value + "”不是整数，请填写整数。", {.kinds = kinds_of(Kind::wrong_type)});
}

// Replaces only a truly empty string. Text made of spaces passes through, which is why most
// callers in collect() strip the value first.
std::string or_default(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

// The strings are copied out of the service, so the result is a snapshot: a SettingsModel built
// from it keeps this key, address and model even if the service changes later.
BuiltinImageValues current_builtin_image_values() {
  auto service = builtin_service();
  BuiltinImageValues values;
  values.provider = std::string(BUILTIN_PROVIDER);
  values.api_key = service->api_key;
  values.edit_url = service->edit_url;
  values.model = service->model;
  values.providers = provider_defaults();
  // A falsy route becomes an empty object, so the credential lookup has an object to search.
  values.route = json_truthy(service->route.cfg) ? service->route.cfg : ojson::object();
  return values;
}

// The search goes from the most specific key to the least. With a family record holding
// credential_key "a" and an override for "2K" holding "b", level "2K" yields "b" and "4K" yields
// "a"; with neither present the key is "image".
std::string image_credential_variable(const ojson& route, std::string_view family, std::string_view level) {
  const ojson record = family_route(json_truthy(route) ? route : ojson::object(), family);
  std::string wanted = text::strip(level);
  if (wanted.empty()) wanted = "1K";
  // A missing credential and a holder that is no object both give "", which is the signal for the
  // caller to try the next source.
  auto credential_of = [](const ojson& holder) -> std::string {
    if (!holder.is_object()) return "";
    auto it = holder.find("credential_key");
    return it == holder.end() ? std::string() : json_text_or_empty(*it);
  };
  std::string key;
  auto overrides = record.find("level_overrides");
  if (overrides != record.end() && overrides->is_object()) {
    auto entry = overrides->find(wanted);
    // An override entry without a credential_key does not end the search: key stays empty and the
    // record's own key is tried next. An entry such as null is skipped the same way.
    if (entry != overrides->end() && json_truthy(*entry)) key = credential_of(*entry);
  }
  if (key.empty()) key = credential_of(record);
  if (key.empty()) key = "image";
  return credential_env_name(key);
}

// Asks the key store on each call and keeps no copy here, so a key changed in the store is seen by
// the next call.
std::string selected_image_credential(const ojson& route, std::string_view family, std::string_view level) {
  return platform::KeyStore::instance().get(image_credential_variable(route, family, level));
}

// SettingsWindow consists mostly of references, and copying it copies those references. The
// window's members must therefore outlive this model, and writes through w_ land directly in the
// window.
SettingsModel::SettingsModel(SettingsWindow window, BuiltinImageValues builtin, SettingsSeams seams)
    : w_(window), builtin_(std::move(builtin)), seams_(std::move(seams)) {
  // Later code dereferences the provider table without a null check, so a snapshot handed in
  // without one gets the defaults here.
  if (!builtin_.providers) builtin_.providers = provider_defaults();
}

std::string SettingsModel::get(std::string_view var) const { return w_.vars.get(var); }
std::string SettingsModel::strip(std::string_view var) const { return text::strip(w_.vars.get(var)); }

// ---- model lists and provider options ---------------------------------------

std::vector<std::string> SettingsModel::provider_model_options(std::string_view provider) const {
  // The order of the calls to keep() sets the order of the list: built-in names first, so a user
  // entry that repeats one is the copy that is dropped.
  std::vector<std::string> out;
  // Trimming happens before the comparison, so " a" and "a" count as the same name.
  auto keep = [&out](std::string name) {
    name = text::strip(name);
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  for (auto name : builtin_model_options_for(provider)) keep(std::string(name));
  // The user's table may have any JSON shape. Unless it is an object with an array under this
  // provider it adds nothing, and items that are not strings are used in their text form.
  if (w_.custom_model_options.is_object()) {
    auto own = w_.custom_model_options.find(std::string(provider));
    if (own != w_.custom_model_options.end() && own->is_array())
      for (const auto& item : *own) keep(item.is_string() ? item.get<std::string>() : json_text_form(item));
  }
  return out;
}

// With options A and B and a current model X, keep_current leaves X selected and the box lists X,
// A, B. Without keep_current, or with a blank model, the variable takes the provider's default.
void SettingsModel::refresh_model_options(std::string_view provider, bool keep_current) {
  std::vector<std::string> options = provider_model_options(provider);
  if (seams_.set_model_choices) seams_.set_model_choices(options);
  const std::string current = strip(names::MODEL_VAR);
  const ProviderDefault* defaults = find_provider_default(*builtin_.providers, provider);
  // An unknown provider borrows the built-in provider's defaults; if that is missing too, the
  // default model is an empty string.
  if (!defaults) defaults = find_provider_default(*builtin_.providers, BUILTIN_PROVIDER);
  const std::string default_model = defaults ? defaults->model : std::string();
  if (keep_current && !current.empty()) {
    if (std::find(options.begin(), options.end(), current) == options.end()) {
      options.insert(options.begin(), current);
      // The choices were already handed over once above, so the longer list has to be sent again
      // for the box to offer the kept model.
      if (seams_.set_model_choices) seams_.set_model_choices(options);
    }
  } else {
    w_.vars.set(names::MODEL_VAR, default_model);
  }
  // Tests the variable itself and not `current`, which was read before the branch above ran and
  // may be out of date by now.
  if (strip(names::MODEL_VAR).empty()) w_.vars.set(names::MODEL_VAR, default_model);
}

// Decides by the provider variable, so that variable must be set before this is called, as load()
// does.
void SettingsModel::update_provider_locked_options() {
  if (get(names::PROVIDER_VAR) == BUILTIN_PROVIDER) {
    // Both modes are forced through their variables, so the lock also holds when no widget seam is
    // set; the seam only changes how the boxes behave.
    w_.vars.set(names::COST_MODE_VAR, "标准批量模式");
    w_.vars.set(names::GENERATION_MODE_VAR, "实时生成");
    if (seams_.set_provider_boxes_state) seams_.set_provider_boxes_state("disabled");
  } else if (seams_.set_provider_boxes_state) {
    seams_.set_provider_boxes_state("readonly");
  }
}

// Combines the route from the snapshot with the family and level the controls hold now, so the
// result can change between calls without a new snapshot.
std::string SettingsModel::image_credential() const {
  return selected_image_credential(builtin_.route, get(names::IMAGE_MODEL_FAMILY_VAR),
                                   get(names::IMAGE_SIZE_LEVEL_VAR));
}

// ---- the family change ------------------------------------------------------

std::span<const std::string_view> size_levels_of_family(std::string_view family) {
  // The returned span only points at the array. Static storage keeps it valid after the function
  // returns; a plain local array would leave the span dangling.
  static constexpr std::string_view kOnlyStandard[] = {"1K"};
  if (family == MIDJOURNEY_FAMILY) return kOnlyStandard;
  return IMAGE_SIZE_LEVELS;
}

void SettingsModel::on_image_model_family_change() {
  const std::string family = normalize_client_family(get(names::IMAGE_MODEL_FAMILY_VAR));
  // The write runs this handler again through the variable's trace, which
  // settles everything for the corrected family; what follows here then
  // finds nothing left to change.
  if (get(names::IMAGE_MODEL_FAMILY_VAR) != family) w_.vars.set(names::IMAGE_MODEL_FAMILY_VAR, family);

  // The file is read afresh and only the family is changed in it, so other edits held in the
  // window's settings object are not written out as a side effect.
  ojson stored = load_settings(w_.runtime_dir);
  auto saved = stored.find("image_model_family");
  // Writing only on a difference also keeps the second run, started by the variable's trace, from
  // saving the same file twice.
  if (saved == stored.end() || *saved != ojson(family)) {
    stored["image_model_family"] = family;
    save_settings(stored, w_.runtime_dir);
  }
  if (w_.settings.is_object()) w_.settings["image_model_family"] = family;

  // The family can change before the size-level variable has been created. The choice is stored by
  // then, and there is no level to adjust yet.
  if (!w_.vars.exists(names::IMAGE_SIZE_LEVEL_VAR)) return;
  const bool mj = family == MIDJOURNEY_FAMILY;
  if (mj) {
    // The level is set before the choices are narrowed, so the box already holds the one level
    // that remains in its list.
    w_.vars.set(names::IMAGE_SIZE_LEVEL_VAR, "1K");
    w_.vars.set(names::IMAGE_BACKGROUND_VAR, "正常");
  }
  if (seams_.set_level_choices) seams_.set_level_choices(size_levels_of_family(family));
  // Other families keep the level they had, so the linked pixel size needs refreshing only when
  // the level was forced.
  if (mj && seams_.update_linked_image_size) seams_.update_linked_image_size();
}

// ---- settings into the controls ---------------------------------------------

void SettingsModel::load(const ojson& s) {
  ui::VariableStore& vars = w_.vars;
  // For values taken over without a check. Settings with a fixed set of choices or an older name
  // are handled one by one below instead.
  auto set_stored = [&](std::string_view var, std::string_view key, std::string_view fallback) {
    vars.set(var, stored_or(s, key, fallback));
  };

  // The family first: its trace runs while the later controls still hold the
  // layout's values.
  vars.set(names::IMAGE_MODEL_FAMILY_VAR,
           normalize_client_family(stored_or(s, "image_model_family", DEFAULT_MODEL_FAMILY)));

  // Always the built-in provider with the active route's key, address and model.
  vars.set(names::PROVIDER_VAR, builtin_.provider);
  // The provider name and the key are mirrored in window members outside the variable store, so
  // they have to be updated together with the provider variable.
  w_.current_api_key_provider = builtin_.provider;
  w_.api_key_var = builtin_.api_key;
  vars.set(names::BASE_URL_VAR, builtin_.edit_url);
  // Must come before the refresh below: called with keep_current, it keeps this model even if the
  // provider's list does not offer it.
  vars.set(names::MODEL_VAR, builtin_.model);
  refresh_model_options(builtin_.provider, true);
  update_provider_locked_options();

  set_stored(names::INPUT_DIR_VAR, "input_dir", "");
  set_stored(names::OUTPUT_DIR_VAR, "output_dir", "");
  set_stored(names::REFERENCE_DIR_VAR, "reference_dir", "");
  set_stored(names::GROUP_MODE_VAR, "group_mode", "自动识别");
  set_stored(names::PROMPT_MODE_VAR, "prompt_mode", "每组跑全部提示词");

  // A ratio and level that are both valid are used; otherwise both come from
  // the stored pixel size.
  std::string ratio = stored_or(s, "image_ratio", "");
  std::string level = stored_or(s, "image_size_level", "");
  if (!listed(IMAGE_RATIO_OPTIONS, ratio) || !listed(IMAGE_SIZE_LEVELS, level)) {
    const ProviderDefault* defaults = find_provider_default(*builtin_.providers, builtin_.provider);
    // The size to infer from is the stored one, else the provider's default, else 1024x1024.
    std::string fallback_size = defaults && !defaults->size.empty() ? defaults->size : std::string("1024x1024");
    SizeSelection inferred = infer_image_size_selection(stored_or(s, "size", fallback_size));
    ratio = inferred.ratio_name;
    level = inferred.level;
  }
  vars.set(names::IMAGE_RATIO_VAR, ratio);
  vars.set(names::IMAGE_SIZE_LEVEL_VAR, level);
  // Runs once both ratio and level are set, so the linked size is not worked out from a new ratio
  // and an old level.
  if (seams_.update_linked_image_size) seams_.update_linked_image_size();

  set_stored(names::QUALITY_VAR, "quality", "high");
  // stored_or passes a present but empty value through, so or_default is needed to cover that case
  // as well as the missing key.
  vars.set(names::FORMAT_VAR, or_default(stored_or(s, "format", "jpg"), "jpg"));
  for (auto [var, key] : {std::pair{names::GIF_FRAME_COUNT_VAR, "gif_frame_count"},
                          std::pair{names::GIF_FRAME_DURATION_VAR, "gif_frame_duration_ms"}}) {
    const ojson* v = settings_value(s, key);
    // A missing or falsy stored value shows as a blank field, which collect() in turn saves as
    // null.
    vars.set(var, v && json_truthy(*v) ? settings_variable_text(*v) : std::string());
  }
  vars.set(names::IMAGE_BACKGROUND_VAR, or_default(stored_or(s, "background", "正常"), "正常"));

  // One-time migrations: until settings collected with the flags have been
  // saved, the storage mode and the two style choices take their defaults.
  std::string storage = settings_flag(s, "storage_default_v64316_applied")
                            ? stored_or(s, "storage_mode", kDefaultStorageMode)
                            : std::string(kDefaultStorageMode);
  vars.set(names::STORAGE_MODE_VAR, listed(kStorageModes, storage) ? storage : std::string(kDefaultStorageMode));
  std::string art = "无";
  std::string artist = "无";
  if (settings_flag(s, "style_defaults_v637_applied")) {
    art = stored_or(s, "art_style", "无");
    artist = stored_or(s, "artist_style", "无");
  }
  // A stored style that the table does not list falls back to the table's first entry, so
  // reordering the table changes that default.
  vars.set(names::ART_STYLE_VAR, listed(ART_STYLE_OPTIONS, art) ? art : std::string(ART_STYLE_OPTIONS.front()));
  vars.set(names::ARTIST_STYLE_VAR,
           listed(ARTIST_STYLE_OPTIONS, artist) ? artist : std::string(ARTIST_STYLE_OPTIONS.front()));
  std::string pattern = stored_or(s, "pattern_layout", "无");
  vars.set(names::PATTERN_LAYOUT_VAR, listed(PATTERN_LAYOUT_OPTIONS, pattern) ? pattern : std::string("无"));
  std::string ornament = stored_or(s, "ornament_pattern", "无");
  vars.set(names::ORNAMENT_PATTERN_VAR, listed(ORNAMENT_PATTERN_OPTIONS, ornament) ? ornament : std::string("无"));
  std::string similarity = stored_or(s, "similarity", "无");
  vars.set(names::SIMILARITY_VAR, listed(kSimilarities, similarity) ? similarity : std::string("无"));
  // Comes after the background variable has been set, so the dependent controls are updated from
  // the loaded value.
  if (seams_.update_image_background_controls) seams_.update_image_background_controls();

  set_stored(names::REF_MODE_VAR, "ref_mode", kSingleReference);
  vars.set(names::MAX_REFS_VAR, number_text(stored_whole(s, "max_refs", 3)));
  vars.set(names::TIMEOUT_VAR, number_text(stored_whole(s, "timeout", 1800)));
  vars.set(names::RETRIES_VAR, number_text(stored_whole(s, "retries", 1)));
  vars.set(names::DELAY_VAR, number_text(stored_real(s, "delay", 1.0)));
  vars.set(names::CONCURRENCY_VAR, number_text(stored_whole(s, "concurrency", 20)));
  set_stored(names::OUTPUT_LANGUAGE_VAR, "output_language", "English");

  std::string source = stored_or(s, "prompt_source_mode", DEFAULT_PROMPT_SOURCE_MODE);
  // An older stored name is mapped to the current constant; any other text is kept as it is. The
  // generation mode below gets the same treatment.
  vars.set(names::PROMPT_SOURCE_MODE_VAR, source == "内置一键出图" ? std::string(PROMPT_SOURCE_ONE_CLICK) : source);
  std::string generation_mode = stored_or(s, "builtin_generation_mode", DEFAULT_BUILTIN_GENERATION_MODE);
  vars.set(names::BUILTIN_GENERATION_MODE_VAR,
           generation_mode == "标品产品模式" ? std::string(STANDARD_PRODUCT_MODE) : generation_mode);
  set_stored(names::BUILTIN_STYLE_VAR, "builtin_style", DEFAULT_BUILTIN_STYLE);
  vars.set(names::BUILTIN_FRAMEWORK_VAR, normalize_framework_name(stored_or(s, "builtin_framework", "常用极简风格")));
  vars.set(names::BUILTIN_PROMPT_KIND_VAR,
           normalize_builtin_prompt_kind(stored_or(s, "builtin_prompt_kind", DEFAULT_BUILTIN_PROMPT_KIND)));
  vars.set(names::BUILTIN_PROMPT_COUNT_VAR, number_text(stored_whole(s, "builtin_prompt_count", 6)));
  set_stored(names::BUILTIN_PRODUCT_NAME_VAR, "builtin_product_name", "");
  set_stored(names::BUILTIN_PRODUCT_SIZE_VAR, "builtin_product_size", "");
  set_stored(names::BUILTIN_PRODUCT_LENGTH_VAR, "builtin_product_length", "");
  set_stored(names::BUILTIN_PRODUCT_WIDTH_VAR, "builtin_product_width", "");
  set_stored(names::BUILTIN_PRODUCT_HEIGHT_VAR, "builtin_product_height", "");
  set_stored(names::PET_OUTFIT_REQUIREMENT_VAR, "pet_outfit_requirement", "");
  set_stored(names::HOT_ELEMENT_TEXT_VAR, "hot_element_text", "");
  set_stored(names::VT_BACKGROUND_SCENE_VAR, "vt_background_scene", "");
  set_stored(names::VT_MODEL_GENDER_VAR, "vt_model_gender", "");
  set_stored(names::TRANSFER_MODEL_GENDER_VAR, "transfer_model_gender", "");

  std::string mode = stored_or(s, "work_mode", WORK_MODES[0]);
  // The corrected mode also picks the prompt buffer further down, so an unlisted mode loads the
  // first mode's prompt.
  if (!listed(WORK_MODES, mode)) mode = std::string(WORK_MODES[0]);
  vars.set(names::WORK_MODE_VAR, mode);
  // Only the two video modes touch this variable: text-to-video switches it off, image-to-video
  // restores the window's own flag. In other modes it keeps its value.
  if (mode == "文生视频") {
    vars.set(names::VIDEO_GPT_ENABLED_VAR, "0");
  } else if (mode == "图生视频") {
    vars.set(names::VIDEO_GPT_ENABLED_VAR, w_.image_video_template_enabled ? "1" : "0");
  }

  // Reads the window's buffers, not the "mode_prompts" member of the settings passed in, so the
  // caller must have filled them first. If they are no object, end() stands in and the prompt
  // stays empty.
  auto buffer = w_.mode_prompt_buffers.is_object() ? w_.mode_prompt_buffers.find(mode)
                                                   : w_.mode_prompt_buffers.end();
  std::string prompt;
  if (buffer != w_.mode_prompt_buffers.end() && buffer->is_string()) prompt = buffer->get<std::string>();
  if (seams_.set_prompt_text) seams_.set_prompt_text(prompt);
  // Raises the count to at least 1: a stored 0 or -3 shows as 1. The explicit template argument is
  // needed because the literal 1 is an int.
  vars.set(names::TEXT_PROMPT_COUNT_VAR, number_text(std::max<long long>(1, stored_whole(s, "main_text_prompt_count", 1))));
}

// ---- the controls as settings -----------------------------------------------

ojson SettingsModel::collect() {
  ui::VariableStore& vars = w_.vars;

  // The built-in provider, whatever the controls and entries held.
  const std::string provider = builtin_.provider;
  vars.set(names::PROVIDER_VAR, provider);
  w_.api_key_var = builtin_.api_key;
  vars.set(names::BASE_URL_VAR, builtin_.edit_url);
  vars.set(names::MODEL_VAR, builtin_.model);
  // Indexing by name into a JSON value that is neither an object nor null throws, so other shapes
  // are replaced first. In an existing object the entries of other providers stay.
  if (!w_.api_keys_by_provider.is_object()) w_.api_keys_by_provider = ojson::object();
  if (!w_.base_urls_by_provider.is_object()) w_.base_urls_by_provider = ojson::object();
  w_.api_keys_by_provider[provider] = builtin_.api_key;
  w_.base_urls_by_provider[provider] = builtin_.edit_url;
  w_.current_api_key_provider = provider;

  const ProviderDefault* defaults = find_provider_default(*builtin_.providers, provider);
  if (!defaults) defaults = find_provider_default(*builtin_.providers, BUILTIN_PROVIDER);

  const std::string family = get(names::IMAGE_MODEL_FAMILY_VAR);
  // The first family uses the model of the active route, the others take theirs from
  // model_for_family. The saved model can therefore differ from the text in the model control.
  std::string model = family == FAMILIES[0] ? builtin_.model : model_for_family(family);
  if (model.empty()) {
    model = defaults && !defaults->model.empty() ? defaults->model : std::string("gpt-image-2");
    vars.set(names::MODEL_VAR, model);
    // The log line is a courtesy, so an exception from the log seam is swallowed and does not stop
    // the collection.
    try {
      if (seams_.log) seams_.log("模型名为空，已自动使用默认模型：" + model);
    } catch (...) {
    }
  }

  const std::string language = or_default(strip(names::OUTPUT_LANGUAGE_VAR), "English");
  // The saved product size is composed from the three dimension fields and the output language;
  // the separate product-size variable that load() fills is not read here.
  const std::string product_size = format_product_dimension_text(
      strip(names::BUILTIN_PRODUCT_LENGTH_VAR), strip(names::BUILTIN_PRODUCT_WIDTH_VAR),
      strip(names::BUILTIN_PRODUCT_HEIGHT_VAR), language);
  const std::string video_model = strip(names::VIDEO_MODEL_VAR);

  const std::string work_mode = get(names::WORK_MODE_VAR);
  if (!w_.mode_prompt_buffers.is_object()) w_.mode_prompt_buffers = ojson::object();
  // Filed before the first whole-number control is read, so the prompt text is already in the
  // window's buffers if one of those throws. Without the seam an empty text is filed.
  w_.mode_prompt_buffers[work_mode] = seams_.prompt_text ? seams_.prompt_text() : std::string();

  const batch::WorkspaceAttributes& task = w_.workspace;
  bool runner_design = false;
  // Only the first work mode can be a runner design, and a single job with a truthy flag is enough
  // to make the whole batch one.
  if (work_mode == WORK_MODES[0] && task.tertiary_prompt_jobs.is_array()) {
    for (const auto& job : task.tertiary_prompt_jobs) {
      if (!job.is_object()) continue;
      auto flag = job.find("runner_design");
      if (flag != job.end() && json_truthy(*flag)) {
        runner_design = true;
        break;
      }
    }
  }
  const std::string level = or_default(strip(names::IMAGE_SIZE_LEVEL_VAR), "1K");
  std::string ratio = or_default(strip(names::IMAGE_RATIO_VAR), "1:1 · 方");
  std::string size = selected_image_pixel_size(get(names::IMAGE_RATIO_VAR), get(names::IMAGE_SIZE_LEVEL_VAR));
  if (runner_design) {
    // For a runner design the ratio and pixel size from the controls give way to the half-size
    // table, while the saved level stays as chosen. A level the table does not know uses the "1K"
    // row, which must exist because the pointer is dereferenced below.
    const tools::RunnerHalfSize* half = tools::find_runner_half_size(level);
    if (!half) half = tools::find_runner_half_size("1K");
    ratio = "1:3";
    size = std::to_string(half->width) + "x" + std::to_string(half->height);
  }

  ojson video = ojson::object();
  video["model"] = video_model;
  video["aspect_ratio"] = get(names::VIDEO_RATIO_VAR);
  // Duration and resolution are fitted to the video model, so the model has to be read first. The
  // duration is also the first control whose bad text can end the collection with an Error.
  video["duration"] = normalize_video_duration(video_model, whole_variable(vars, names::VIDEO_DURATION_VAR));
  video["resolution"] = normalize_video_resolution(video_model, get(names::VIDEO_RESOLUTION_VAR));
  video["audio"] = true;
  video["gpt_enabled"] = w_.image_video_template_enabled;
  video["prompt_template"] = get(names::VIDEO_TEMPLATE_VAR);
  video["language"] = get(names::VIDEO_LANGUAGE_VAR);
  // The stand-alone video window writes the same record: its own fields
  // stay for it to read back.
  if (const ojson* stored = settings_value(w_.settings, video_window::RECORD_KEY))
    video_window::keep_window_fields(video, *stored);

  const std::string ref_mode = or_default(strip(names::REF_MODE_VAR), kSingleReference);
  auto text_var_or = [&](std::string_view var, std::string_view fallback) {
    return vars.exists(var) ? vars.get(var) : std::string(fallback);
  };

  // The order of these assignments is the order of keys in the saved object, so moving a line
  // moves its key.
  ojson out = ojson::object();
  out["ui_theme"] = w_.ui_theme;
  out["work_mode"] = work_mode;
  // The current mode's prompt is saved twice: alone here, and inside the table of all modes on the
  // next line.
  out["main_text_prompts"] = w_.mode_prompt_buffers[work_mode];
  out["mode_prompts"] = w_.mode_prompt_buffers;
  long long prompt_count = whole_variable(vars, names::TEXT_PROMPT_COUNT_VAR);
  // Both 0 and negative counts become 1; larger counts are kept without an upper limit.
  out["main_text_prompt_count"] = std::max<long long>(1, prompt_count == 0 ? 1 : prompt_count);
  out["provider"] = provider;
  out["cost_mode"] = strip(names::COST_MODE_VAR);
  out["generation_mode"] = strip(names::GENERATION_MODE_VAR);
  // Looked up for the chosen family and level, so it can differ from the snapshot's key that
  // api_keys_by_provider holds.
  out["api_key"] = image_credential();
  out["api_keys_by_provider"] = w_.api_keys_by_provider;
  out["base_url"] = builtin_.edit_url;
  out["base_urls_by_provider"] = w_.base_urls_by_provider;
  out["model"] = model;
  out["input_dir"] = strip(names::INPUT_DIR_VAR);
  out["output_dir"] = strip(names::OUTPUT_DIR_VAR);
  out["reference_dir"] = strip(names::REFERENCE_DIR_VAR);
  out["tertiary_style_reference"] = task.tertiary_style_reference_path;
  // Anything but an array is saved as an empty one, so readers of this key find a list.
  out["tertiary_prompt_jobs"] = task.tertiary_prompt_jobs.is_array() ? task.tertiary_prompt_jobs : ojson::array();
  out["runner_text_mode"] = text_var_or(kRunnerTextModeVar, "自动生成");
  out["runner_text_layout"] = text_var_or(kRunnerTextLayoutVar, "自动多样");
  // Shares its variable with "hot_element_text" below: this copy keeps the surrounding white
  // space, the other is trimmed.
  out["runner_manual_text"] = get(names::HOT_ELEMENT_TEXT_VAR);
  out["multi_style_selection"] = task.multi_style_selection_active;
  out["optional_reference_enabled"] = task.optional_reference_enabled;
  out["print_transfer"] = false;
  out["transfer_pipeline"] = task.transfer_pipeline_active;
  out["reference_batch"] = task.active_entry_category_key == "reference_render";
  out["custom_name_batch"] = task.custom_name_batch_active;
  out["custom_extract_name"] = task.custom_extract_name_active;
  out["custom_name_document"] = task.custom_name_document;
  out["group_mode"] = get(names::GROUP_MODE_VAR);
  out["prompt_mode"] = get(names::PROMPT_MODE_VAR);
  out["image_ratio"] = ratio;
  out["gif_frame_count"] = optional_whole(vars, names::GIF_FRAME_COUNT_VAR);
  out["gif_frame_duration_ms"] = optional_whole(vars, names::GIF_FRAME_DURATION_VAR);
  out["image_model_family"] = family;
  out["image_size_level"] = level;
  out["size"] = size;
  out["quality"] = get(names::QUALITY_VAR);
  out["format"] = get(names::FORMAT_VAR);
  out["background"] = get(names::IMAGE_BACKGROUND_VAR);
  out["storage_mode"] = or_default(strip(names::STORAGE_MODE_VAR), kDefaultStorageMode);
  out["storage_default_v64316_applied"] = true;
  out["art_style"] = or_default(strip(names::ART_STYLE_VAR), ART_STYLE_OPTIONS.front());
  out["artist_style"] = or_default(strip(names::ARTIST_STYLE_VAR), ARTIST_STYLE_OPTIONS.front());
  out["style_defaults_v634_applied"] = true;
  out["style_defaults_v637_applied"] = true;
  out["pattern_layout"] = or_default(strip(names::PATTERN_LAYOUT_VAR), "无");
  out["ornament_pattern"] = or_default(strip(names::ORNAMENT_PATTERN_VAR), "无");
  out["similarity"] = or_default(strip(names::SIMILARITY_VAR), "无");
  out["ref_mode"] = ref_mode;
  // In single-reference mode the count control is not read, so bad text in it cannot fail the
  // collection. In other modes the number is capped at 9, so 12 is saved as 9.
  out["max_refs"] = ref_mode == kSingleReference ? 1LL : std::min<long long>(9, whole_variable(vars, names::MAX_REFS_VAR));
  // Timeout, retries and delay are saved as fixed values. What load() put into their controls is
  // not read back, so a differing stored value lasts only until the next save.
  out["timeout"] = 1800;
  out["retries"] = 0;
  out["delay"] = 1.0;
  long long concurrency = whole_variable(vars, names::CONCURRENCY_VAR);
  // Zero means the default of 20, and the rest is held between 1 and 20: 50 becomes 20, -2 becomes
  // 1.
  out["concurrency"] = std::clamp<long long>(concurrency == 0 ? 20 : concurrency, 1, 20);
  out["output_language"] = language;
  out["strict_language"] = true;
  out["prompt_source_mode"] = or_default(strip(names::PROMPT_SOURCE_MODE_VAR), DEFAULT_PROMPT_SOURCE_MODE);
  out["prompt_rule_entry"] = text::strip(task.active_prompt_rule_entry);
  out["custom_img2img_entry"] = task.custom_img2img_entry_active;
  out["custom_prompt_common_rule"] = text::strip(task.custom_prompt_common_rule);
  out["root_images_only"] = task.root_images_only;
  out["builtin_generation_mode"] = or_default(strip(names::BUILTIN_GENERATION_MODE_VAR), DEFAULT_BUILTIN_GENERATION_MODE);
  out["builtin_style"] = or_default(strip(names::BUILTIN_STYLE_VAR), DEFAULT_BUILTIN_STYLE);
  // The default is filled in before normalising, so the normaliser gets a real name and not an
  // empty one.
  out["builtin_framework"] = normalize_framework_name(or_default(strip(names::BUILTIN_FRAMEWORK_VAR), "常用极简风格"));
  out["builtin_prompt_kind"] =
      normalize_builtin_prompt_kind(or_default(strip(names::BUILTIN_PROMPT_KIND_VAR), DEFAULT_BUILTIN_PROMPT_KIND));
  long long builtin_count = whole_variable(vars, names::BUILTIN_PROMPT_COUNT_VAR);
  // Same pattern as the concurrency: 0 becomes 6, 1500 becomes 999 and -1 becomes 1.
  out["builtin_prompt_count"] = std::clamp<long long>(builtin_count == 0 ? 6 : builtin_count, 1, 999);
  out["builtin_product_name"] = strip(names::BUILTIN_PRODUCT_NAME_VAR);
  out["builtin_product_length"] = strip(names::BUILTIN_PRODUCT_LENGTH_VAR);
  out["builtin_product_width"] = strip(names::BUILTIN_PRODUCT_WIDTH_VAR);
  out["builtin_product_height"] = strip(names::BUILTIN_PRODUCT_HEIGHT_VAR);
  out["builtin_product_size"] = product_size;
  out["pet_outfit_requirement"] = strip(names::PET_OUTFIT_REQUIREMENT_VAR);
  out["hot_element_text"] = strip(names::HOT_ELEMENT_TEXT_VAR);
  out["vt_background_scene"] = strip(names::VT_BACKGROUND_SCENE_VAR);
  out["vt_model_gender"] = strip(names::VT_MODEL_GENDER_VAR);
  out["transfer_model_gender"] = strip(names::TRANSFER_MODEL_GENDER_VAR);
  out["entry_category_key"] = text::strip(task.active_entry_category_key);
  // Starts as an explicit array, so a window without prompts saves an empty list and not null.
  ojson prompts = ojson::array();
  for (auto& p : normalize_prompt_list(w_.prompt_values)) prompts.push_back(std::move(p));
  out["user_prompts"] = std::move(prompts);
  out["custom_model_options"] = w_.custom_model_options;
  // The video record is moved out here, so it must not be used after this line.
  out["video_generation"] = std::move(video);
  return out;
}

}  // namespace kestrune
