// The bridge: the page's calls through the script message handler, each
// answered with a reply; in the test variant, the launch line's probes.
#include <string>
#include <vector>

#include "core/base64_decode.h"
#include "mockup_core/host_bridge.h"
#include "template_host/host.h"

namespace kestrune::template_host {

// Takes the page's script messages, runs the named action and answers with its JSON result, or
// with an error reply when anything derived from std::exception is thrown. The inputs a pick puts
// into inputs_ are what later reads, batch announcements and the loopback server look up by id, so
// a pick has to come before them. Output folder, inputs and batch folders are also passed to
// saves_, which both ways of saving go through. In the test variant the window's tick starts
// scripts one at a time, and probing_ stays set until the running one's callback clears it.
gboolean Host::on_bridge_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* host = static_cast<Host*>(self);
  JSCContext* context = jsc_value_get_context(message);
  // take_json releases the value it is given, but the message belongs to the signal's caller, so
  // it is handed a reference of its own.
  const json call = take_json(JSC_VALUE(g_object_ref(message)));
  try {
    if (!call.is_object() || !call.contains("method") || !call["method"].is_string())
      throw std::runtime_error("无效的调用");
    const json args = call.value("args", json::array());
    // Arguments that are not an array count as none, so a method then sees null for each of them.
    const json answer = host->dispatch(call["method"].get<std::string>(), args.is_array() ? args : json::array());
    const std::string body = answer.dump();
    JSCValue* value = jsc_value_new_from_json(context, body.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } catch (const std::exception& e) {
    // The page's promise is rejected with this text. The exception must not leave this function,
    // which GLib's C code calls.
    webkit_script_message_reply_return_error_message(reply, e.what());
  }
  return TRUE;
}

json Host::dispatch(const std::string& method, const json& args) {
  // An index past the end gives null, so the type checks below also cover missing arguments.
  const auto arg = [&](size_t i) { return i < args.size() ? args[i] : json(); };
  if (method == "page_ready") {
    page_ready_ = true;
    // Often too early to report, as the window may not be mapped or sized yet; on_tick asks again.
    maybe_ready();
    return nullptr;
  }
  if (method == host_bridge::THEME) return theme_;
  if (method == host_bridge::PICK_INPUTS) return pick_inputs(arg(0).is_boolean() && arg(0).get<bool>());
  if (method == host_bridge::READ_INPUT) {
    // The page may send the id as text or as a number: 3 dumps to "3", the form of the keys in
    // inputs_.
    const std::string id = arg(0).is_string() ? arg(0).get<std::string>() : arg(0).dump();
    const auto it = inputs_.find(id);
    if (it == inputs_.end()) throw std::runtime_error("图片不存在");
    return base64(read_whole(it->second));
  }
  if (method == host_bridge::SAVE_RESULT) {
    // Arguments of the wrong type reject the page's promise, while content that does not decode is
    // an ordinary answer with ok false.
    if (!arg(0).is_string() || !arg(1).is_string()) throw std::runtime_error("保存参数无效");
    auto bytes = kestrune::base64_decode_strict(arg(1).get<std::string>());
    if (!bytes) return json{{"ok", false}, {"message", "保存内容无效"}};
    return answer(save(arg(0).get<std::string>(), *bytes));
  }
  if (method == host_bridge::PICK_OUTPUT) {
    const auto folder = choose("output");
    // A cancelled choice answers with an empty string and keeps the output folder set before.
    if (folder.empty()) return "";
    saves_.set_output(folder.front());
    return folder.front().string();
  }
  if (method == host_bridge::BEGIN_BATCH) {
    std::map<std::string, fs::path, std::less<>> folders;
    for (const json& plan : arg(0).is_array() ? arg(0) : json::array()) {
      if (!plan.is_object() || !plan.contains("folder") || !plan["folder"].is_string()) continue;
      const std::string id = plan.contains("id") && plan["id"].is_string() ? plan["id"].get<std::string>() : "";
      const auto input = inputs_.find(id);
      // Maps a result folder to the folder its input came from, or to an empty path when the id is
      // unknown. When two plans name the same folder, the later one counts.
      folders[plan["folder"].get<std::string>()] = input == inputs_.end() ? fs::path() : input->second.parent_path();
    }
    saves_.announce(std::move(folders));
    return true;
  }
  throw std::runtime_error("未知的调用");
}

json Host::pick_inputs(bool folder) {
  std::vector<fs::path> files;
  const auto chosen = choose(folder ? "folder" : "inputs");
  if (folder && !chosen.empty()) {
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(chosen.front(), ec))
      if (entry.is_regular_file() && is_image_name(entry.path())) files.push_back(entry.path());
    // Directory order is unspecified. Sorting makes it repeatable, by characters and not by
    // number: "10.png" comes before "2.png".
    std::sort(files.begin(), files.end());
  } else {
    for (const fs::path& file : chosen)
      if (is_image_name(file)) files.push_back(file);
  }
  // Each pick replaces the one before; a cancelled one leaves the list empty.
  inputs_.clear();
  json list = json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    // The serial is not reset, so ids are not reused: after a pick of three files (1 to 3) the
    // next starts at 4, and an old address ending in /input/2 finds nothing rather than another
    // picture.
    const std::string id = std::to_string(++input_serial_);
    inputs_[id] = files[i];
    std::error_code ec;
    const auto size = fs::file_size(files[i], ec);
    list.push_back({{"id", id},
                    {"name", files[i].filename().string()},
                    {"url", base_ + "/input/" + id},
                    {"type", mime_of(files[i])},
                    {"size", ec ? 0 : size}});
  }
  saves_.set_inputs(files);
  return list;
}

#ifdef KESTRUNE_TEMPLATE_HOST_TEST
void Host::probe() {
  if (!ready_sent_ || probing_) return;
  // Actions first, one after another, each awaited; then the probes.
  if (test_.contains("actions") && test_["actions"].is_array() && action_index_ < test_["actions"].size()) {
    probing_ = true;
    const std::string body = test_["actions"][action_index_++].get<std::string>();
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &Host::on_action, this);
    return;
  }
  if (!test_.contains("probe")) return;
  const json& probes = test_["probe"];
  if (!probes.is_array() || probes.empty()) return;
  probing_ = true;
  // Advances before use, so three probes run in the order 1, 2, 0, 1.
  probe_index_ = (probe_index_ + 1) % probes.size();
  const std::string body = probes[probe_index_].get<std::string>();
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 &Host::on_probe, this);
}

void Host::on_action(GObject* object, GAsyncResult* result, gpointer self) {
  auto* host = static_cast<Host*>(self);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  const json answer = take_json(value);
  const json line = {{"stage", "action"},
                     {"action", host->action_index_ - 1},
                     {"value", answer},
                     {"error", error ? error->message : ""}};
  if (error) g_error_free(error);
  host->emit(line);
  host->probing_ = false;
}

void Host::on_probe(GObject* object, GAsyncResult* result, gpointer self) {
  auto* host = static_cast<Host*>(self);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  json answer = take_json(value);
  // take_json has released the value by now; only the pointer is tested, to tell a failed script
  // from one that answered null.
  if (!value) {
    answer = {{"error", error ? error->message : ""}};
    if (error) g_error_free(error);
  }
  host->probing_ = false;
  const size_t index = host->probe_index_;
  // A probe without an earlier answer compares with null, so a first answer of null is not sent.
  if (host->probe_answers_[index] != answer) {
    host->probe_answers_[index] = answer;
    host->emit({{"stage", "probe"}, {"probe", index}, {"value", answer}});
  }
}
#endif

}  // namespace kestrune::template_host
