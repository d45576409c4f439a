/*
 * Keeps a request's state in a JSON journal and decides from the stored reply whether a retrieval
 * that only reads has something to work with. A ResultTicket builds the record in memory; each
 * checkpoint merges a phase into a copy, writes it and only then adopts it, settle flushes what is
 * still owed, and complete takes the file away. Later runs list the folder afresh and filter
 * journals by state, task key or output path. A compact reference is turned back into its journal
 * by load_recovery_record, and restore_request_context puts that journal's route into a client.
 * The `retrievable` flag set at each checkpoint links the two halves: lookups and loading rely on
 * it.
 */
#include "records/result_recovery.h"

#include <array>
#include <system_error>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/path_resolve.h"
#include "core/route_protocols.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "net/url.h"
#include "platform/paths.h"
#include "records/image_request.h"
#include "records/journal_files.h"
#include "records/random_id.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnavailable = "原任务恢复记录暂不可用，禁止重新提交生成";

// The text form of a stored value: texts as they are, nothing for null.
std::string text_of(const ojson& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null()) return {};
  return value.dump();
}

bool present(const ojson& map, std::string_view key) { return json_truthy(json_member(map, key)); }

// 32 digits and the five characters of ".json" make 37; testing the size first keeps both substr
// calls in range. Upper-case digits are refused, since random_hex_id writes lower case.
bool journal_name(std::string_view name) {
  if (name.size() != 37 || name.substr(32) != ".json") return false;
  for (char c : name.substr(0, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Members that carry a credential are never written into a journal.
bool credential_member(std::string_view key) {
  const std::string low = text::lower(key);
  static constexpr std::array<std::string_view, 5> kNames = {"authorization", "api_key", "apikey", "x-api-key",
                                                             "x-goog-api-key"};
  for (std::string_view n : kNames) {
    if (low == n) return true;
  }
  return false;
}

// Builds a cleaned copy and leaves the input alone. The key list is handed down the recursion, so
// it is fetched once per record; when it is empty, texts are copied as they are but credential
// members are still dropped.
ojson without_secrets(const ojson& value, const std::vector<std::string>& keys) {
  if (value.is_object()) {
    ojson out = ojson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (credential_member(it.key())) continue;
      out[it.key()] = without_secrets(it.value(), keys);
    }
    return out;
  }
  if (value.is_array()) {
    ojson out = ojson::array();
    for (const auto& item : value) out.push_back(without_secrets(item, keys));
    return out;
  }
  if (value.is_string() && !keys.empty()) return mask_keys(value.get_ref<const std::string&>(), keys);
  return value;
}

// The whole status must match, without regard to case: "Failed" counts, "failed: timeout" does
// not.
bool failed_status(const ojson& map) {
  const std::string status = text::lower(text_of(json_member(map, "status")));
  for (std::string_view s : {"failed", "error", "cancelled", "canceled", "rejected"}) {
    if (status == s) return true;
  }
  return false;
}

[[noreturn]] void refuse(std::string_view message) { throw Error(std::string(message)); }

}  // namespace

ojson strip_journal_secrets(const ojson& record) {
  ojson safe = without_secrets(record, secret_keys());
  if (!safe.is_object()) return ojson::object();
  // Only these two members at the top level get the address masking, on top of the key masking
  // already done at every depth.
  for (std::string_view key : {"create_url", "base_url"}) {
    auto it = safe.find(key);
    if (it != safe.end() && it->is_string()) *it = mask_url_secrets(it->get_ref<const std::string&>());
  }
  return safe;
}

fs::path recovery_root() {
  const fs::path root = platform::roaming_dir() / "KestruneAI" / "待下载任务0501";
  platform::ensure_private_dir(root);
  return root;
}

std::vector<fs::path> list_journals(const std::optional<fs::path>& root) {
  const fs::path folder = root ? *root : recovery_root();
  std::vector<fs::path> journals;
  std::error_code ec;
  // The error_code forms keep the walk from throwing: a folder that cannot be opened gives an
  // empty list, and an error on the way ends the list with what was found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (journal_name(it->path().filename().string()) && it->is_regular_file(ec)) journals.push_back(it->path());
  }
  return journals;
}

std::vector<UnconfirmedJournal> unconfirmed_journals(const std::set<std::string>& keys,
                                                     const std::optional<fs::path>& root) {
  std::vector<UnconfirmedJournal> found;
  if (keys.empty()) return found;
  for (const fs::path& file : list_journals(root)) {
    std::optional<ojson> journal;
    try {
      // Journals of other runs name no work: passed over unparsed, since
      // the folder keeps every unsettled request's journal.
      const std::optional<std::string> bytes = read_file_bytes(file);
      // A cheap filter on the raw text. The words may also stand inside some value, so the parsed
      // member is still checked below.
      if (!bytes || bytes->find("\"task_key\"") == std::string::npos) continue;
      journal = parse_json_state(*bytes);
    } catch (...) {
      continue;
    }
    if (!journal || !journal->is_object()) continue;
    const ojson& key = json_member(*journal, "task_key");
    const ojson& state = json_member(*journal, "state");
    if (!key.is_string() || !keys.count(key.get_ref<const std::string&>())) continue;
    const bool fetchable = json_truthy(json_member(*journal, "retrievable"));
    // A reply that is in and holds nothing to fetch (a refusal, an error) is
    // the provider's answer: that work is settled, not unconfirmed.
    const bool answered = state == "accepted" && !fetchable && !json_member(*journal, "payload").empty();
    // An "accepted" journal with only headers has an empty payload, so it is not answered and is
    // reported; one whose payload is {"error":"x"} is answered and passed over. State "unknown" is
    // reported whatever the payload.
    if ((state != "unknown" && state != "accepted") || answered) continue;
    found.push_back({file, key.get<std::string>(), fetchable});
  }
  return found;
}

std::optional<fs::path> answered_journal_for(const fs::path& output, const std::optional<fs::path>& root) {
  // The constructor of ResultTicket resolves its paths with the same function, so equal files
  // compare as equal texts here.
  const ojson wanted = resolved_path_or_absolute(output).string();
  // The path is searched in its JSON spelling, quotes and escapes included, because that is how it
  // stands in the file; a raw path with backslashes would not match.
  const std::string needle = dumps(wanted, compact_style());
  for (const fs::path& file : list_journals(root)) {
    std::optional<ojson> journal;
    try {
      // Journals of other outputs are passed over unparsed.
      const std::optional<std::string> bytes = read_file_bytes(file);
      if (!bytes || bytes->find(needle) == std::string::npos) continue;
      journal = parse_json_state(*bytes);
    } catch (...) {
      continue;
    }
    if (!journal || !journal->is_object() || !json_truthy(json_member(*journal, "retrievable"))) continue;
    // The needle may have matched in another member, so the two paths are compared exactly. The
    // first match in listing order wins.
    if (json_member(*journal, "output") == wanted || json_member(*journal, "png_output") == wanted) return file;
  }
  return std::nullopt;
}

void release_task_key(const fs::path& journal) {
  std::optional<ojson> data = read_json_state_file(journal);
  // A journal without the key is left as it is, so releasing twice costs no second write.
  if (!data || !data->is_object() || !data->contains("task_key")) return;
  data->erase("task_key");
  journal_files::write(journal, dumps(*data, compact_style()));
}

void settle_unfetchable(const fs::path& journal) {
  std::optional<ojson> data = read_json_state_file(journal);
  // A journal already marked is not written again.
  if (!data || !data->is_object() || unfetchable_settled(*data)) return;
  (*data)["unfetchable_reported"] = true;
  journal_files::write(journal, dumps(*data, compact_style()));
}

bool unfetchable_settled(const ojson& journal) { return json_truthy(json_member(journal, "unfetchable_reported")); }

bool has_result(const ojson& payload) {
  if (payload.is_object()) {
    // Tested before the ids, so {"id":"t1","status":"failed"} is no result. The test covers this
    // map and what lies below it, not its siblings: in {"data":[{"error":"x"},{"url":"u"}]} the
    // second element still counts.
    if (present(payload, "error") || failed_status(payload)) return false;
    for (std::string_view key : {"task_id", "taskId", "taskID", "id", "url", "image_url", "output_url", "download_url",
                                 "result_url", "b64_json", "image_base64", "base64", "b64", "data_base64"}) {
      if (present(payload, key)) return true;
    }
    // Unlike has_images, this goes into members of any name.
    for (const auto& value : payload) {
      if (has_result(value)) return true;
    }
    return false;
  }
  if (payload.is_array()) {
    for (const auto& item : payload) {
      if (has_result(item)) return true;
    }
    return false;
  }
  if (payload.is_string()) return text::starts_with(payload.get_ref<const std::string&>(), "data:image/");
  return false;
}

// Stricter than has_result about what counts: a task id is no picture, so {"id":"t1"} gives false
// here and true there. Status and error members are not looked at.
bool has_images(const ojson& payload) {
  if (payload.is_object()) {
    // Only text counts as a picture here: a number or a list under `url` is no image.
    for (std::string_view key : {"url", "image_url", "b64_json", "image_base64", "base64"}) {
      const ojson& value = json_member(payload, key);
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) return true;
    }
    for (std::string_view key : {"data", "result", "output", "result_urls", "output_urls"}) {
      if (has_images(json_member(payload, key))) return true;
    }
    return false;
  }
  if (payload.is_array()) {
    for (const auto& item : payload) {
      if (has_images(item)) return true;
    }
    return false;
  }
  if (payload.is_string()) {
    const auto& s = payload.get_ref<const std::string&>();
    return text::starts_with(s, "https://") || text::starts_with(s, "data:image/");
  }
  return false;
}

ResultTicket::ResultTicket(const fs::path& output, const fs::path& png_output, std::string selected_format,
                           std::string size, std::string background, const std::optional<fs::path>& root)
    : id_(random_hex_id()) {
  // Set in the body because path_ is declared before id_: in the initializer list it would be
  // built first, from an id that does not exist yet.
  path_ = (root ? *root : recovery_root()) / (id_ + ".json");
  data_ = ojson::object();
  const std::string resolved = resolved_path_or_absolute(output).string();
  data_["output"] = resolved;
  // Most tasks save one file under one name: it is resolved once.
  data_["png_output"] = png_output == output ? resolved : resolved_path_or_absolute(png_output).string();
  data_["selected_format"] = std::move(selected_format);
  data_["size"] = std::move(size);
  data_["background"] = std::move(background);
  // Stays in memory, since checkpoint puts another state into the copy before it writes.
  data_["state"] = "not_sent";
  data_["provider"] = "OpenAI";
}

void ResultTicket::checkpoint(std::string_view phase, const ojson& record) {
  const ojson safe = strip_journal_secrets(record);
  // All changes go into a copy, so a write that throws leaves data_ matching the journal still on
  // disk.
  ojson next = data_;
  next["state"] = phase == "attempted" ? "unknown" : "accepted";
  // Members of the record replace those of the same name from earlier phases; members it does not
  // bring are carried over.
  for (auto it = safe.begin(); it != safe.end(); ++it) next[it.key()] = it.value();
  // The flag is decided from the payload of this record, not from one merged in by an earlier
  // phase.
  const ojson& payload = json_member(safe, "payload");
  bool retrievable;
  // In this mode the stored reply is the only source of the result, so it must hold the image
  // itself; a task id such as {"id":"t1"} is not enough.
  if (text_of(json_member(safe, "retrieval_mode")) == "response_only") {
    retrievable = phase != "attempted" && phase != "headers" && has_images(payload);
  } else {
    retrievable = phase != "attempted" && has_result(payload);
  }
  // Set after the merge, so a member of this name in the record cannot decide it.
  next["retrievable"] = retrievable;
  using journal_files::JournalFlush;
  // The held case is tested first, so it overrides the immediate flush of "attempted" as well.
  const JournalFlush flush = sent_state_held_ ? JournalFlush::later
                             : phase == "attempted" ? JournalFlush::now
                                                    : JournalFlush::file;
  // Debts add up over the phases: one that a later write does not owe must still be paid by
  // settle.
  owed_ |= journal_files::write(path_, dumps(next, compact_style()), flush);
  // Memory follows the disk only once the journal is written whole.
  data_ = std::move(next);
}

ResultTicket& ResultTicket::set_sent_state_held() {
  sent_state_held_ = true;
  return *this;
}

void ResultTicket::settle() noexcept {
  // The debt is cleared after one attempt, so repeated calls do nothing until another phase is
  // written.
  if (!owed_.file && !owed_.folder) return;
  journal_files::settle(path_, owed_);
  owed_ = {};
}

ResultTicket& ResultTicket::set_task_key(std::string key) {
  // Changes memory only. It has to come before the "attempted" checkpoint, or a run that stops
  // right after sending leaves a journal that unconfirmed_journals cannot tie to its work.
  data_["task_key"] = std::move(key);
  return *this;
}

void ResultTicket::complete() noexcept {
  // A journal taken away needs no flush any more.
  owed_ = {};
  journal_files::drop(path_);
}

ojson ResultTicket::compact_reference() const {
  ojson ref = ojson::object();
  ref["recovery_file"] = path_.string();
  // False before the first checkpoint, when the flag has not been set and the named file has not
  // been written yet.
  ref["retrievable"] = json_truthy(json_member(data_, "retrievable"));
  return ref;
}

std::optional<fs::path> referenced_journal(const ojson& record, const std::optional<fs::path>& root) {
  const ojson& stored = json_member(record, "recovery_file");
  if (!stored.is_string()) return std::nullopt;
  const fs::path stored_path(stored.get_ref<const std::string&>());
  const std::string name = stored_path.filename().string();
  const fs::path folder = root ? *root : recovery_root();
  // Only the journal id is taken from the stored path, and only inside the
  // recovery folder it belongs to.
  if (!journal_name(name) ||
      resolved_path_or_absolute(stored_path.parent_path()) != resolved_path_or_absolute(folder))
    return std::nullopt;
  // The path is put together from the trusted folder argument and the checked name; the stored
  // folder was only compared, in resolved form, so another spelling of the same folder still
  // matches.
  return folder / name;
}

ojson load_recovery_record(const ojson& record, const std::optional<fs::path>& root) {
  // A full record comes back unchanged, without the checks below; those apply to references.
  if (!present(record, "recovery_file")) return record;
  const std::optional<fs::path> named = referenced_journal(record, root);
  if (!named) refuse("原任务恢复记录位置无效，禁止重新提交生成");
  const fs::path& file = *named;
  auto bytes = read_file_bytes(file);
  if (!bytes) {
    ErrorOptions options;
    std::error_code ec;
    // The kind lets a caller tell a journal that is gone from one that is there but cannot be
    // read.
    if (!fs::exists(file, ec)) options.kinds = kinds_of(Kind::file_not_found);
    throw Error("原任务恢复记录无法读取，禁止重新提交生成", std::move(options));
  }
  auto journal = parse_json(*bytes);
  if (!journal || !journal->is_object()) throw Error("原任务恢复记录已损坏，禁止重新提交生成");
  // The flag and the payload must both agree. A journal in "response_only" mode whose reply is
  // just {"id":"t1"} passes has_result but carries a false flag, so it is refused.
  if (!present(*journal, "retrievable") || !has_result(json_member(*journal, "payload"))) refuse(kUnavailable);
  return *journal;
}

std::string restore_request_context(RecordedImageClient& client, const ojson& data) {
  // Family and protocol are each chosen in the same order: the journal's own value, then what its
  // other members imply, then the client's present setting. The model is lowered once for both
  // comparisons.
  const std::string model = text::lower(text_of(json_member(data, "model")));
  std::string family;
  if (present(data, "model_family")) {
    family = text_of(json_member(data, "model_family"));
  } else if (text_of(json_member(data, "credential_key")) == "route_midjourney" || model == "midjourney" ||
             model == "gpt-image-mj" || model == "midjourney-全系列" || model == "mj2-midjourney") {
    family = "midjourney";
  } else {
    family = client.model_family();
  }

  std::string protocol;
  if (present(data, "protocol")) {
    protocol = text_of(json_member(data, "protocol"));
  } else if (std::string_view implied = journal_protocol(model, family); !implied.empty()) {
    protocol = std::string(implied);
  } else {
    // Read before set_model_family below, so the fallback is the client's protocol as it stood on
    // entry.
    protocol = client.route_protocol();
  }

  client.set_model_family(family);
  RequestContext& context = client.request_context();
  context.protocol = protocol;
  // No fallback to the client's address: a journal without one leaves this empty, so that its
  // request is not silently tied to another route.
  context.base_url = text_of(json_member(data, "base_url"));
  context.credential_key = present(data, "credential_key") ? text_of(json_member(data, "credential_key")) : "image";
  return protocol;
}

bool journal_address_allowed(std::string_view url, const std::vector<std::string>& route_hosts) {
  // The host is read as libcurl reads it, since libcurl is what connects there.
  const std::optional<net::UrlOrigin> origin = net::url_origin(url);
  if (!origin || net::url_has_user_information(url)) return false;
  // A loopback host is excused from https only; it must still be found in the list below.
  if (origin->scheme != "https" && !net::is_loopback_host(origin->host)) return false;
  // Only the allowed side is lowered, so the comparison relies on url_origin giving the host in
  // lower case. An empty list refuses every address.
  for (const auto& allowed : route_hosts)
    if (text::lower(allowed) == origin->host) return true;
  return false;
}

}  // namespace kestrune
