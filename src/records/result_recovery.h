#pragma once
// The recovery journal: one small JSON file per image request in a per-user
// folder, written just before the request leaves the machine and rewritten at
// each later phase, so that a result the provider generated but that never
// arrived can be fetched later by reading the provider's task, never by
// submitting the job again. The journal is deleted once the result is saved.
//
// Rules: recovery only reads; missing or weak data leads to a refusal, never to
// a new submission; a journal is replayed against the route it was written for;
// a journal stays on disk until its result has been saved. A journal never
// holds a provider key.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "records/journal_files.h"

namespace kestrune {

class RecordedImageClient;  // records/image_request.h

// "KestruneAI/待下载任务0501" in the per-user roaming folder, created (private)
// on every call.
std::filesystem::path recovery_root();

// The journal files directly in `root` (default: recovery_root()), in listing
// order: only names of 32 lower-case hexadecimal digits and ".json". Temporary
// files of interrupted writes never match.
std::vector<std::filesystem::path> list_journals(const std::optional<std::filesystem::path>& root = std::nullopt);

// A journal whose request went out under a task key and was never confirmed.
struct UnconfirmedJournal {
  std::filesystem::path file;
  std::string task_key;
  // Its reply holds what "继续取回旧结果" can fetch.
  bool fetchable = false;
};

// The journals in `root` (default: recovery_root()) whose request went out
// under one of `keys` and is not settled: no reply recorded (state "unknown",
// or only its headers), or a reply with a result to fetch. A reply holding
// nothing to fetch (an error, a refusal) settles its request. In listing
// order; journals that cannot be read are passed over.
std::vector<UnconfirmedJournal> unconfirmed_journals(const std::set<std::string>& keys,
                                                     const std::optional<std::filesystem::path>& root = std::nullopt);

// The journal in `root` (default: recovery_root()) whose request was to save
// its result at `output` (its "output" or "png_output", the same resolved
// path) and whose reply holds a result to fetch: what a run that ended
// between the journal's reply and its own record leaves. None when there is
// none; journals that cannot be read are passed over.
std::optional<std::filesystem::path> answered_journal_for(
    const std::filesystem::path& output, const std::optional<std::filesystem::path>& root = std::nullopt);

// Takes the task key off a journal, durably, so that it no longer holds its
// work back once that work is sent again; the journal itself stays, for
// "继续取回旧结果" and its report. A journal that is gone is no failure; one
// that cannot be rewritten raises a Chinese failure.
void release_task_key(const std::filesystem::path& journal);

// A journal whose request can never be fetched (no reply came, or a reply
// with nothing to fetch), once "继续取回旧结果" has told the seller so: marked
// durably, so that later presses pass over it. The journal stays, and keeps
// holding back its work where a start asks before sending it again.
void settle_unfetchable(const std::filesystem::path& journal);
// Whether a journal was settled so.
bool unfetchable_settled(const ojson& journal);

// Whether a stored provider reply is worth a retrieval that only reads: a
// map that is not failed and names a task id, an address or image data, at any
// depth; a text beginning "data:image/".
bool has_result(const ojson& payload);

// Whether a reply holds an image itself: a map with a present url, image_url,
// b64_json, image_base64 or base64, or whose data, result, output, result_urls
// or output_urls holds one; a list with such an element; a text beginning
// "https://" or "data:image/".
bool has_images(const ojson& payload);

// The in-memory owner of one journal, made per request by the image client and
// kept in the requesting thread's request context; only that thread writes it.
class ResultTicket {
 public:
  // Chooses the journal path (a new 32-digit hexadecimal id in `root`, default
  // recovery_root()) and fills the first seven keys. Writes nothing: a request
  // that never reaches its first checkpoint leaves no journal.
  ResultTicket(const std::filesystem::path& output, const std::filesystem::path& png_output,
               std::string selected_format, std::string size, std::string background = "正常",
               const std::optional<std::filesystem::path>& root = std::nullopt);

  const std::filesystem::path& path() const { return path_; }
  const std::string& id() const { return id_; }
  const ojson& data() const { return data_; }

  // Names the work the request is for ("task_key": a digest of what it asks
  // for), written with the first checkpoint: a later start that would send the
  // same work finds the journals that it left unconfirmed.
  ResultTicket& set_task_key(std::string key);

  // Says that the caller's own record holds "possibly sent" durably before
  // the request leaves (a batch file, which then never sends the work
  // again): the journal's phases are written without flushes, which settle
  // makes up for.
  ResultTicket& set_sent_state_held();

  // Phase "attempted", "headers", "response" or "result": sets the state,
  // merges the record (credential members dropped, keys of the key store
  // masked, secret query values of the addresses masked), decides
  // `retrievable` and writes the whole journal (records/journal_files.h,
  // named in one step). "attempted" is durable on return (file, name,
  // folder), so the request may leave; a later phase flushes its file and
  // owes its folder to settle. Under set_sent_state_held every phase owes
  // both. A failed write is raised; the previous journal stays.
  void checkpoint(std::string_view phase, const ojson& record);

  // Flushes what the phases written so far left unflushed, so that what the
  // journal holds (a paid task's id) survives a power cut: called before the
  // request's next step relies on it (a query, a download, saving the
  // result, the end of the request). Nothing when nothing is owed.
  void settle() noexcept;

  // Takes the journal away (its file is kept as a spare for later journals);
  // a missing file or a failure is ignored.
  void complete() noexcept;

  // What a run keeps in its resume records instead of the whole journal:
  // {"recovery_file": <journal path>, "retrievable": <bool>}.
  ojson compact_reference() const;

 private:
  std::filesystem::path path_;
  std::string id_;
  ojson data_;
  bool sent_state_held_ = false;
  journal_files::Owed owed_;
};

// A record as a journal or a resume record may hold it: members named like a
// credential ("Authorization", "api_key", ...) dropped at any depth, every key of
// the key store masked inside texts, and the "key", "api_key" and "token" query
// values of "create_url" and "base_url" masked. Not an object: an empty object.
ojson strip_journal_secrets(const ojson& record);

// A full journal record, or a compact reference resolved to one. A reference
// is looked up by the journal id of its file name inside `root` (default:
// recovery_root()); a name that is not a journal id or a folder other than
// `root` is refused. A journal that is not retrievable, or whose stored reply
// holds nothing to retrieve, is refused with "原任务恢复记录暂不可用，禁止重新提交生成".
// A missing or unreadable file or broken JSON raises a Chinese failure.
ojson load_recovery_record(const ojson& record, const std::optional<std::filesystem::path>& root = std::nullopt);

// The journal file that a compact reference names: its journal id inside
// `root` (default: recovery_root()), under the rule load_recovery_record
// applies; none for a record that is no reference or names no journal there.
// Whether the file exists is not looked at.
std::optional<std::filesystem::path> referenced_journal(const ojson& record,
                                                        const std::optional<std::filesystem::path>& root = std::nullopt);

// Puts the journal's route into the client (its model family) and into the
// calling thread's request context (protocol, base address, credential key).
// Returns the protocol. Missing keys take their defaults; never fails.
std::string restore_request_context(RecordedImageClient& client, const ojson& data);

// Whether an address read back from a journal or resume record may be sent to
// with a key: its host is one of `route_hosts` (the hosts of the routes of the
// active runtime configuration, compared without case) and its scheme is https,
// or http to exactly 127.0.0.1, ::1 or localhost. Addresses with user
// information are refused.
bool journal_address_allowed(std::string_view url, const std::vector<std::string>& route_hosts);

}  // namespace kestrune
