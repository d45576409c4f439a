// The loopback server: the page, its assets, the chosen inputs and the saved
// results, answered only under this launch's token.
#include <string>
#include <string_view>

#include "core/base64_decode.h"
#include "mockup_core/runtime_page.h"
#include "template_host/host.h"

namespace kestrune::template_host {

// Serves the page and its files over HTTP on the loopback address and takes finished results back
// by POST. The token must be set before the server starts, because the base address built here
// contains it, and the asset preparation, the bridge script and the navigation check all use that
// address. Requests are matched by the path after the token. A posted result goes through the same
// save and answer as one sent over the bridge, so both are reported alike.
void Host::start_server() {
  server_ = soup_server_new("server-header", "", nullptr);
  soup_server_add_handler(server_, nullptr, &Host::on_request, this, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system pick a free port, which is read back below.
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string message = error ? error->message : "";
    if (error) g_error_free(error);
    throw std::runtime_error("本地服务无法启动 " + message);
  }
  GSList* uris = soup_server_get_uris(server_);
  const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  origin_ = "http://127.0.0.1:" + std::to_string(port);
  base_ = origin_ + "/" + token_;
}

void Host::reply(SoupServerMessage* msg, guint status, const std::string& type, std::string body) {
  soup_server_message_set_status(msg, status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // The body is a local of this call, so libsoup has to take a copy.
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

void Host::on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
  static_cast<Host*>(self)->serve(msg, path ? path : "");
}

void Host::serve(SoupServerMessage* msg, std::string_view path) {
  const std::string prefix = "/" + token_ + "/";
  const std::string method = soup_server_message_get_method(msg);
  // A path shorter than the prefix is simply cut shorter by substr and fails the comparison, so
  // the next substr cannot run past the end.
  if (path.substr(0, prefix.size()) != prefix) return reply(msg, 404, "text/plain", "");
  const std::string_view rest = path.substr(prefix.size());
  if (method == "GET" && rest == "page") return reply(msg, 200, "text/html; charset=utf-8", page_);
  if (method == "GET" && rest.substr(0, 7) == "assets/") {
    // Looked up by the whole path, token included, not by the rest.
    const auto it = assets_.find(path);
    if (it == assets_.end()) return reply(msg, 404, "text/plain", "");
    // The 14 is the length of the literal beside it, as are the 7 and 6 of the other prefixes;
    // change them together.
    return reply(msg, 200, rest.substr(0, 14) == "assets/backgro" ? "image/png" : "application/octet-stream",
                 it->second);
  }
  if (method == "GET" && rest.substr(0, 6) == "input/") {
    const std::string id(rest.substr(6));
    const auto it = inputs_.find(id);
    if (it == inputs_.end()) return reply(msg, 404, "text/plain", "");
    std::error_code ec;
    // The file may have gone since it was picked. read_whole gives an empty string for a file it
    // cannot open, which would otherwise go out as a picture with status 200.
    if (!fs::is_regular_file(it->second, ec)) return reply(msg, 404, "text/plain", "");
    return reply(msg, 200, mime_of(it->second), read_whole(it->second));
  }
  if (method == "POST" && rest == "save") {
    GUri* uri = soup_server_message_get_uri(msg);
    const char* query = g_uri_get_query(uri);
    std::string relative;
    if (query) {
      GHashTable* form = soup_form_decode(query);
      // The value belongs to the table, so it is copied before the table is released.
      if (const char* value = static_cast<const char*>(g_hash_table_lookup(form, "path"))) relative = value;
      g_hash_table_unref(form);
    }
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The view points into the flattened bytes, which must be held until the save returns. An
    // empty body may have null data, hence the empty literal.
    const SaveOutcome outcome = save(relative, std::string_view(data ? data : "", size));
    g_bytes_unref(bytes);
    // A failed save also has status 200; the page must look at "ok".
    return reply(msg, 200, "application/json", answer(outcome).dump());
  }
  reply(msg, 404, "text/plain", "");
}

SaveOutcome Host::save(const std::string& relative, std::string_view bytes) {
#ifdef KESTRUNE_TEMPLATE_HOST_TEST
  // A save target that fails a set number of times, for the retry tests.
  if (test_.contains("fail_saves") && test_["fail_saves"].contains(relative)) {
    int& left = failures_[relative];
    // With 2 set, the counter starts at 3 and drops to 2 and 1, two failures, then to 0, which
    // lets the third save through. A fourth starts the count again.
    if (left == 0) left = test_["fail_saves"][relative].get<int>() + 1;
    if (--left > 0) return {"E-TEST 保存失败", ""};
  }
#endif
  const SaveOutcome outcome = saves_.save(relative, bytes);
  // An empty message is the mark of success, and saved_as is passed on only then.
  json event = {{"stage", "saved"}, {"path", relative}, {"ok", outcome.message.empty()}};
  if (outcome.message.empty()) event["saved_as"] = outcome.saved_as;
  report(event);
  return outcome;
}

json Host::answer(const SaveOutcome& outcome) {
  json out = {{"ok", outcome.message.empty()}, {"message", outcome.message}};
  if (outcome.message.empty()) out["saved_as"] = outcome.saved_as;
  return out;
}

}  // namespace kestrune::template_host
