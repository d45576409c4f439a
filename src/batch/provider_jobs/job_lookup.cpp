#include "batch/provider_jobs/job_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "batch/provider_jobs/job_http.h"
#include "batch/provider_jobs/job_retrieval.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "generation/formats/image_client_endpoints.h"
#include "net/session.h"
#include "records/client_messages.h"

namespace kestrune::batch {

namespace {

// Why a listing settles nothing. `reason` is our own sentence unless
// `from_outside`, when it is a failure's text and goes through the public
// wording as a failure line.
struct Unsettled : std::exception {
  Unsettled(std::string reason, bool from_outside = false)
      : reason(std::move(reason)), from_outside(from_outside) {}
  const char* what() const noexcept override { return reason.c_str(); }
  std::string reason;
  bool from_outside;
};

// One unconfirmed creation, as its record and its name tell it.
struct Attempt {
  fs::path record;
  JobFiles files;
  BatchProvider provider = BatchProvider::gemini;
  std::optional<std::string> input_file_id;
  // The distinct batches the listing named for it, by their id or name.
  std::vector<std::pair<std::string, ojson>> matches;
  std::optional<Unsettled> fault;  // a match that cannot be the job
};

bool is_text(const ojson* value, std::string_view wanted) {
  return value && value->is_string() && value->get_ref<const std::string&>() == wanted;
}

// The display name comes from the record's own file name, which lies in the
// job folder: a name inside the record never chooses a path. The record adds
// the interface and the input file; one that cannot be read still names its
// attempt.
Attempt read_attempt(const fs::path& record, const fs::path& output_dir) {
  Attempt attempt;
  attempt.record = record;
  const std::string name = record.filename().string();
  attempt.files = job_files_named(output_dir, name.substr(0, name.size() - SUBMITTING_SUFFIX.size()));
  attempt.provider = text::starts_with(attempt.files.display_name, "Pelorin_OpenAI_") ? BatchProvider::openai
                                                                                     : BatchProvider::gemini;
  const std::optional<std::string> bytes = read_file_bytes(record);
  const std::optional<ojson> parsed = bytes ? parse_json(*bytes) : std::nullopt;
  if (!parsed || !parsed->is_object()) return attempt;
  if (const ojson* provider = settings_value(*parsed, "provider"); provider && provider->is_string())
    attempt.provider = batch_provider_of(provider->get_ref<const std::string&>());
  if (const ojson* id = settings_value(*parsed, "input_file_id");
      id && id->is_string() && !id->get_ref<const std::string&>().empty())
    attempt.input_file_id = id->get<std::string>();
  return attempt;
}

// Whether a listed batch is the attempt's: its display name, or for an
// OpenAI-style batch the input file that only this attempt uploaded.
bool names_attempt(const ojson& batch, const Attempt& attempt) {
  const ojson* metadata = settings_value(batch, "metadata");
  if (attempt.provider == BatchProvider::gemini)
    return metadata && is_text(settings_value(*metadata, "displayName"), attempt.files.display_name);
  if (metadata && is_text(settings_value(*metadata, "display_name"), attempt.files.display_name)) return true;
  return attempt.input_file_id && is_text(settings_value(batch, "input_file_id"), *attempt.input_file_id);
}

// The id (OpenAI-style) or name (Gemini) that later queries take; nothing
// when the listed batch gives none that can be used.
std::optional<std::string> batch_identity(const ojson& batch, BatchProvider provider) {
  const ojson* id = settings_value(batch, provider == BatchProvider::gemini ? "name" : "id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string& text = id->get_ref<const std::string&>();
  if (provider == BatchProvider::gemini && !valid_gemini_batch_name(text)) return std::nullopt;
  return text;
}

// A listing page as text with every long string emptied on the way in: a
// finished Gemini batch lists all its images inline, and none of them helps
// to find a batch, so a page of any size costs little memory. Names, display
// names and page tokens are short.
class ShortStrings {
 public:
  void feed(std::string_view piece) {
    for (const char c : piece) {
      if (!in_string_) {
        if (c == '"') {
          in_string_ = true;
          escape_ = false;
          dropped_ = false;
          current_.clear();
        } else {
          push(c);
        }
      } else if (escape_) {
        escape_ = false;
        keep(c);
      } else if (c == '\\') {
        escape_ = true;
        keep(c);
      } else if (c == '"') {
        in_string_ = false;
        push('"');
        for (const char k : current_) push(k);
        push('"');
      } else {
        keep(c);
      }
    }
  }
  // The text kept; nothing when even that passed its bound.
  std::optional<std::string> text() const { return overflowed_ ? std::nullopt : std::optional<std::string>(text_); }

 private:
  static constexpr std::size_t LONGEST_KEPT = 4096;

  void keep(char c) {
    if (dropped_) return;
    if (current_.size() == LONGEST_KEPT) {
      dropped_ = true;
      current_.clear();
      return;
    }
    current_.push_back(c);
  }
  void push(char c) {
    if (text_.size() == net::JSON_BODY_LIMIT) {
      overflowed_ = true;
      return;
    }
    text_.push_back(c);
  }

  std::string text_;
  std::string current_;
  bool in_string_ = false;
  bool escape_ = false;
  bool dropped_ = false;
  bool overflowed_ = false;
};

// One walk through an interface's batch list, page by page.
class Listing {
 public:
  Listing(const ojson& settings, BatchProvider provider, std::vector<std::string> keys)
      : provider_(provider), keys_(std::move(keys)), timeouts_(batch_timeouts(settings)) {
    const std::string key = required_text_setting(settings, "api_key");
    if (provider == BatchProvider::gemini) {
      std::string base = required_text_setting(settings, "base_url");
      while (!base.empty() && base.back() == '/') base.pop_back();
      url_ = base + "/batches";
      // The key travels in a header, never in the address.
      headers_ = {{"x-goog-api-key", key}};
    } else {
      std::optional<std::string> base_url;
      if (settings.contains("base_url") && settings["base_url"].is_string())
        base_url = settings["base_url"].get<std::string>();
      url_ = openai_batch_root(base_url) + "/batches";
      headers_ = {{"Authorization", "Bearer " + key}};
    }
  }

  bool done() const { return done_; }

  // The batches of the next page. Throws Unsettled.
  std::vector<ojson> next() {
    if (pages_ == MAX_LISTING_PAGES)
      throw Unsettled(fmt::format("服务商的任务列表超过 {} 页，没有查完。", MAX_LISTING_PAGES));
    ++pages_;
    net::Request request;
    request.url = url_;
    request.headers = headers_;
    request.timeout = timeouts_;
    const bool gemini = provider_ == BatchProvider::gemini;
    request.params = {{gemini ? "pageSize" : "limit", "100"}};
    if (!cursor_.empty()) request.params.emplace_back(gemini ? "pageToken" : "after", cursor_);
    request.body_limit = BATCH_DOWNLOAD_LIMIT;
    ShortStrings body;
    request.on_body = [&body](std::string_view piece) { body.feed(piece); };
    // The key goes to the interface's own origin only.
    const net::Session session(net::origins_of({url_}));
    net::Response reply;
    try {
      reply = session.send(std::move(request));
    } catch (const std::exception& e) {
      throw Unsettled(e.what(), true);
    }
    if (!reply.ok()) throw Unsettled(fmt::format("服务商没有给出任务列表（HTTP {}）。", reply.status));
    std::optional<std::string> text = body.text();
    if (!text) throw Unsettled("服务商的任务列表过大，无法读取。");
    mask_keys_in_place(*text, keys_);
    const std::optional<ojson> page = parse_json(*text);
    if (!page) throw Unsettled("服务商的任务列表不是有效的 JSON。");
    if (!page->is_object()) throw Unsettled("服务商的任务列表格式无效。");
    return gemini ? gemini_page(*page) : openai_page(*page);
  }

 private:
  std::vector<ojson> openai_page(const ojson& page) {
    const ojson* data = settings_value(page, "data");
    if (!data || !data->is_array()) throw Unsettled("服务商的任务列表格式无效。");
    const ojson* more = settings_value(page, "has_more");
    if (more && !more->is_boolean()) throw Unsettled("服务商的任务列表格式无效。");
    if (!more || !more->get<bool>()) {
      done_ = true;
    } else {
      const ojson* last = settings_value(page, "last_id");
      if ((!last || !last->is_string()) && !data->empty()) last = settings_value(data->back(), "id");
      if (!last || !last->is_string() || last->get_ref<const std::string&>().empty())
        throw Unsettled("服务商的任务列表格式无效。");
      advance(last->get<std::string>());
    }
    return std::vector<ojson>(data->begin(), data->end());
  }

  // An interface with no batches answers an empty object.
  std::vector<ojson> gemini_page(const ojson& page) {
    const ojson* operations = settings_value(page, "operations");
    if (operations && !operations->is_array()) throw Unsettled("服务商的任务列表格式无效。");
    const ojson* token = settings_value(page, "nextPageToken");
    if (token && !token->is_string()) throw Unsettled("服务商的任务列表格式无效。");
    if (!token || token->get_ref<const std::string&>().empty())
      done_ = true;
    else
      advance(token->get<std::string>());
    return operations ? std::vector<ojson>(operations->begin(), operations->end()) : std::vector<ojson>();
  }

  // A cursor that does not move would list the same page for ever.
  void advance(std::string cursor) {
    if (cursor == cursor_) throw Unsettled("服务商的任务列表翻页没有前进。");
    cursor_ = std::move(cursor);
  }

  BatchProvider provider_;
  std::vector<std::string> keys_;
  net::Timeouts timeouts_;
  std::string url_;
  net::Headers headers_;
  std::string cursor_;
  std::size_t pages_ = 0;
  bool done_ = false;
};

bool all_matched(const std::vector<Attempt*>& attempts) {
  return std::all_of(attempts.begin(), attempts.end(), [](const Attempt* a) { return !a->matches.empty(); });
}

// Walks the list until every attempt has its batch or the list ends; what
// stopped it early, when something did.
std::optional<Unsettled> search_listing(const ojson& settings, BatchProvider provider,
                                        const std::vector<std::string>& keys, const std::vector<Attempt*>& attempts) {
  try {
    Listing listing(settings, provider, keys);
    while (!listing.done() && !all_matched(attempts)) {
      for (const ojson& batch : listing.next())
        for (Attempt* attempt : attempts) {
          if (!names_attempt(batch, *attempt)) continue;
          const std::optional<std::string> identity = batch_identity(batch, provider);
          if (!identity) {
            attempt->fault = Unsettled("服务商列出的任务没有可用的任务 ID。");
            continue;
          }
          const bool known = std::any_of(attempt->matches.begin(), attempt->matches.end(),
                                         [&](const auto& m) { return m.first == *identity; });
          if (!known) attempt->matches.emplace_back(*identity, batch);
        }
    }
    if (listing.done()) return std::nullopt;
    return all_matched(attempts) ? std::nullopt : std::optional<Unsettled>(Unsettled("服务商的任务列表没有查完。"));
  } catch (const Unsettled& unsettled) {
    return unsettled;
  } catch (const std::exception& e) {
    // A missing or invalid setting: the listing never started.
    return Unsettled(e.what(), true);
  }
}

// The job record of a listed batch, in the form the creation's reply gives:
// the OpenAI-style record with its local files, or the Gemini operation
// without the results that a finished one carries inline.
ojson job_record_of(ojson batch, const Attempt& attempt) {
  if (attempt.provider == BatchProvider::openai) {
    const ojson* listed = settings_value(batch, "input_file_id");
    const std::string input_id = attempt.input_file_id ? *attempt.input_file_id
                                 : listed && listed->is_string() ? listed->get<std::string>()
                                                                 : std::string();
    return openai_job_record(std::move(batch), input_id, attempt.files.manifest, attempt.files.input);
  }
  batch.erase("response");
  if (auto metadata = batch.find("metadata"); metadata != batch.end() && metadata->is_object())
    metadata->erase("output");
  return batch;
}

void drop_record(const Attempt& attempt) {
  std::error_code ec;
  fs::remove(attempt.record, ec);
}

class Settler {
 public:
  Settler(JobHost& host, fs::path output_dir, std::vector<std::string> keys)
      : host_(host), output_dir_(std::move(output_dir)), keys_(std::move(keys)) {}

  SettledSubmission found(const Attempt& attempt, const std::string& batch, const ojson& listed) {
    write_job_json(attempt.files.job, job_record_of(listed, attempt));
    drop_record(attempt);
    status(SellerLine("已在服务商处找到上次提交的半价任务：" + shown(attempt) + "（")
               .outside(batch)
               .own("），已记录为当前任务。")
               .str());
    remember(attempt);
    return {attempt.files.display_name, Settlement::found, attempt.files.job, batch};
  }

  // A record left beside its job file: the creation was answered and
  // recorded, only the record's removal was cut short.
  SettledSubmission already_recorded(const Attempt& attempt) {
    drop_record(attempt);
    status(own_line("上次提交的半价任务已有任务文件：" + path_text(attempt.files.job)));
    remember(attempt);
    return {attempt.files.display_name, Settlement::found, attempt.files.job, {}};
  }

  SettledSubmission absent(const Attempt& attempt) {
    drop_record(attempt);
    status(own_line(fmt::format("服务商没有上次提交的半价任务：{}。该任务没有被接受，不会计费。", shown(attempt))));
    return {attempt.files.display_name, Settlement::absent, std::nullopt, {}};
  }

  SettledSubmission unknown(const Attempt& attempt, const Unsettled& why) {
    const std::string head = fmt::format("未能向服务商确认上次提交的半价任务：{}。", shown(attempt));
    if (why.from_outside) {
      status(own_line(head));
      host_.log(mask_keys(why.reason, keys_));
    } else {
      status(own_line(head + why.reason));
    }
    return {attempt.files.display_name, Settlement::unknown, std::nullopt, {}};
  }

 private:
  void status(std::string_view line) { host_.status(mask_keys(line, keys_)); }
  // The display name is the program's own name of the job, shown as it is.
  static std::string shown(const Attempt& attempt) { return attempt.files.display_name; }

  // The job file stands whatever the settings do: "查询结果" also takes the
  // newest job file of the folder.
  void remember(const Attempt& attempt) {
    try {
      host_.remember_job(attempt.files.job, attempt.files.manifest, output_dir_);
    } catch (const std::exception& e) {
      status(own_line("任务文件已写入，但未能保存设置：" + path_text(attempt.files.job)));
      host_.log(mask_keys(e.what(), keys_));
    }
  }

  JobHost& host_;
  fs::path output_dir_;
  std::vector<std::string> keys_;
};

}  // namespace

std::vector<SettledSubmission> settle_unconfirmed_submissions(const ojson& settings, JobHost& host) {
  const fs::path output_dir = fs::u8path(required_text_setting(settings, "output_dir"));
  std::vector<fs::path> records = unconfirmed_submissions(output_dir);
  std::sort(records.begin(), records.end());
  std::vector<std::string> held;
  if (settings.contains("api_key") && settings["api_key"].is_string()) held.push_back(settings["api_key"].get<std::string>());
  const std::vector<std::string> keys = secret_keys(held);
  Settler settler(host, output_dir, keys);

  const BatchProvider asked = batch_provider_of(required_text_setting(settings, "provider"));
  std::vector<Attempt> attempts;
  std::vector<SettledSubmission> settled;
  for (const fs::path& record : records) attempts.push_back(read_attempt(record, output_dir));
  std::vector<Attempt*> to_search;
  for (Attempt& attempt : attempts) {
    std::error_code ec;
    if (fs::is_regular_file(attempt.files.job, ec)) {
      settled.push_back(settler.already_recorded(attempt));
    } else if (attempt.provider != asked) {
      settled.push_back(settler.unknown(
          attempt, Unsettled(fmt::format("它提交到了 {} 接口，当前设置的是 {} 接口。", provider_label(attempt.provider),
                                         provider_label(asked)))));
    } else {
      to_search.push_back(&attempt);
    }
  }
  if (to_search.empty()) return settled;

  host.status("正在向服务商查询上次未确认的半价任务...");
  const std::optional<Unsettled> stopped = search_listing(settings, asked, keys, to_search);
  for (Attempt* attempt : to_search) {
    if (attempt->fault)
      settled.push_back(settler.unknown(*attempt, *attempt->fault));
    else if (attempt->matches.size() > 1)
      settled.push_back(settler.unknown(*attempt, Unsettled("服务商列出了多个同名的任务。")));
    else if (attempt->matches.size() == 1)
      settled.push_back(settler.found(*attempt, attempt->matches[0].first, attempt->matches[0].second));
    else if (stopped)
      settled.push_back(settler.unknown(*attempt, *stopped));
    else
      settled.push_back(settler.absent(*attempt));
  }
  return settled;
}

}  // namespace kestrune::batch
