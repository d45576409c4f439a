/*
 * Turns the product pictures and prompts of a settings snapshot into one file of batch requests
 * and a matching manifest, for either kind of interface. The preparation walks product by product
 * and prompt by prompt, and streams each request into a RequestFile while the manifest entries
 * gather in memory. RequestFile writes to a temporary beside the other output, which takes its
 * final name only through publish, and nothing can be appended after that. A stop or a batch
 * without tasks gives no result, and the temporary then goes with its holder.
 */
#include "batch/provider_jobs/job_preparation.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "batch/provider_jobs/batch_requests.h"
#include "batch/run_phases.h"
#include "core/file_error.h"
#include "core/file_names.h"
#include "core/product_discovery.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/prompts/prompt_assembly.h"
#include "generation/prompts/prompt_list.h"
#include "generation/prompts/prompt_params.h"
#include "generation/sizes/image_client_sizes.h"
#include "imaging/image_bytes_format.h"
#include "imaging/upload_copy.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "platform/platform_error.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"

namespace kestrune::batch {

namespace {

// The request files of this process are told apart by a number, so that two
// batches prepared on one thread for one folder never share a file.
constexpr std::string_view REQUEST_FILE_PREFIX = "_batch_requests_";
// Raised before use, so the first file gets number 1. A number is spent even when creating its
// file fails, and the next try takes a new one.
std::atomic<unsigned long long> request_file_number{0};

// The error number comes in as an argument because the formatting done here could change errno
// before it is read.
[[noreturn]] void fail_write(const fs::path& path, int err) {
  throw_file_error(fmt::format("无法写入半价任务文件：{}", path_text(path)), err);
}

}  // namespace

// Exists only from the first append on. While temporary_ is null there is no file, and path()
// answers with an empty path.
struct RequestFile::Temporary {
  platform::TempSibling sibling;
  explicit Temporary(fs::path target) : sibling(std::move(target)) {}
};

// The preparation asks this clock once for each OpenAI-style task, for the time part of its
// custom_id.
BatchClock system_batch_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Touches no disk: the file is created by the first append, so a batch in which every product is
// refused leaves no request file behind.
RequestFile::RequestFile(const fs::path& output_dir) : output_dir_(output_dir) {}

RequestFile::~RequestFile() {
  // fd_ is negative before the file is opened and again after publish, so a descriptor is closed
  // once only.
  if (fd_ >= 0) ::close(fd_);
  // The temporary goes with its holder unless it was published.
}

// Decides which leftovers append may clear away, so it takes the prefix and digits and nothing
// else: "_batch_requests_12" passes, "_batch_requests_" and "_batch_requests_1a" do not.
bool RequestFile::temporary_target(std::string_view name) {
  if (!text::starts_with(name, REQUEST_FILE_PREFIX)) return false;
  const std::string_view number = name.substr(REQUEST_FILE_PREFIX.size());
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const fs::path& RequestFile::path() const {
  // A static empty path, since the function returns a reference and needs something lasting to
  // refer to before the first append.
  static const fs::path none;
  return temporary_ ? temporary_->sibling.path() : none;
}

void RequestFile::append(std::string_view bytes) {
  if (published_) throw Error("半价任务文件已经提交，不能再追加。");
  if (!temporary_) {
    // Request files of a process that died in an earlier batch of this folder.
    platform::remove_abandoned_siblings(output_dir_, 0, [](const platform::TempSiblingName& name) {
      return name.suffix == "tmp" && temporary_target(name.target);
    });
    const std::string name = fmt::format("{}{}", REQUEST_FILE_PREFIX, ++request_file_number);
    try {
      temporary_ = std::make_unique<Temporary>(output_dir_ / name);
    } catch (const platform::PlatformError& e) {
      fail_write(output_dir_ / name, e.os_error());
    }
    // O_EXCL makes the open fail if the name is already there instead of writing into a file
    // someone else holds. O_CLOEXEC keeps the descriptor from programs this process starts.
    fd_ = temporary_->sibling.open(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
      // Saved first, because dropping the temporary may run system calls that overwrite errno.
      // With temporary_ empty again, a later append starts afresh rather than writing to a bad
      // descriptor.
      const int err = errno;
      temporary_.reset();
      fail_write(output_dir_ / name, err);
    }
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // write may take fewer bytes than it was given, so the loop goes on from where it stopped. A
  // call interrupted by a signal before it wrote anything is simply repeated.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_write(path(), errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Counted only once the whole piece is written; a failed append leaves size_ as it was.
  size_ += bytes.size();
}

void RequestFile::publish(const fs::path& target) {
  // An empty append creates the file, so publishing without any content still has a descriptor to
  // sync and a file to rename.
  if (!temporary_) append({});
  // The bytes must reach the disk before the rename. Otherwise a crash could leave the final name
  // on a file whose content was lost.
  if (::fsync(fd_) != 0) fail_write(path(), errno);
  create_folder(target.parent_path());
  int err = 0;
  // The callback answers like a system call, 0 or -1 with errno set. Both a taken target and a
  // platform exception are turned into that form, so the code below can tell EEXIST from other
  // failures. The rename never replaces an existing target.
  const int result = temporary_->sibling.publish([&] {
    try {
      if (platform::rename_no_replace(path(), target)) return 0;
      errno = EEXIST;
    } catch (const platform::PlatformError& e) {
      errno = e.os_error();
    }
    return -1;
  });
  if (result != 0) {
    err = errno;
    if (err == EEXIST) throw FileError(fmt::format("半价任务文件已存在，未覆盖：{}", path_text(target)));
    fail_write(target, err);
  }
  ::close(fd_);
  // Keeps the destructor from closing this number again, when it may already belong to another
  // open file.
  fd_ = -1;
  published_ = true;
}

// Leaves the inner "requests" array open: whoever uses it must add the entries, separated by
// commas, and then "]}}}}" to close the array and the four objects. Doubled braces in the format
// stand for single ones, and dumps supplies the quotation marks and escapes of the name.
std::string gemini_batch_body_head(std::string_view display_name) {
  return fmt::format(R"({{"batch": {{"displayName": {}, "inputConfig": {{"requests": {{"requests": [)",
                     dumps(ojson(std::string(display_name))));
}

namespace {

std::string required_text_form(const ojson& settings, std::string_view key) {
  return json_text_form(required_setting(settings, key));
}

// What one preparation reads of the settings snapshot.
struct BatchInputs {
  fs::path input_dir, output_dir;
  std::string group_mode;
  long long max_refs_setting = 1;
  std::string format, background, source_mode, rule_entry;
  std::string model, size, quality, base_url;  // OpenAI-style only
};

// The model, size, quality and base_url stay empty for Gemini, so only OpenAI-style code may rely
// on them.
BatchInputs read_inputs(const ojson& s, BatchProvider provider) {
  BatchInputs in;
  in.input_dir = fs::u8path(required_text_form(s, "input_dir"));
  in.output_dir = fs::u8path(required_text_form(s, "output_dir"));
  in.group_mode = required_text_form(s, "group_mode");
  in.max_refs_setting = json_whole_number(required_setting(s, "max_refs"), "max_refs");
  in.format = json_text_or_empty(required_setting(s, "format"));
  in.background = settings_stored_text(s, "background", "正常");
  in.source_mode = settings_stored_text(s, "prompt_source_mode");
  in.rule_entry = settings_stored_text(s, "prompt_rule_entry");
  if (provider == BatchProvider::openai) {
    in.model = required_text_form(s, "model");
    in.size = settings_stored_text(s, "size", "1024x1024");
    in.quality = settings_stored_text(s, "quality", "high");
    in.base_url = settings_stored_text(s, "base_url");
  }
  return in;
}

// Only logs: the preparation goes on whatever these checks find.
void log_openai_notices(const BatchInputs& in, JobSink& sink) {
  if (text::contains(in.base_url, "/media/generate"))
    sink.log("提示：当前接口使用 /v1/media/generate，可能不支持半价后台处理；如提交失败，请改用实时生成。");
  if (normalize_openai_image_size(in.size) != normalize_size_text(in.size))
    sink.log("提示：当前填写的是比例尺寸，提交任务时会先换算成接近的像素尺寸提交给接口，返图后再按你的目标尺寸保存。");
}

// Writes the text of a request whose reference data were left empty, with
// the data put in at their places: each `empty_member` ("key": "") in turn
// takes the next of `data`. The data are base64 texts and data URLs, which
// JSON writes as they are, and they go to the file from where they are held
// instead of being copied into every request of their product. Inside a JSON
// string every quotation mark is escaped, so the member can only be found
// where it is a member.
void append_with_data(RequestFile& file, std::string_view text, std::string_view empty_member,
                      const std::vector<std::string_view>& data) {
  // Marks how much of the text is already written. Searching from here makes each value take the
  // next empty member, so `data` must be in the order in which the references appear in the
  // request.
  std::size_t at = 0;
  for (std::string_view value : data) {
    const std::size_t found = text.find(empty_member, at);
    if (found == std::string_view::npos) throw Error("半价任务请求的参考图数据位置不符。");
    // For the text {"data": ""} the member is found at 1 and is 10 characters long, so the closing
    // mark is at 10. The first 10 characters go out, then the value, and the rest starts with that
    // closing mark.
    const std::size_t quote = found + empty_member.size() - 1;  // the closing quotation mark
    file.append(text.substr(at, quote - at));
    file.append(value);
    at = quote;
  }
  file.append(text.substr(at));
}

long long epoch_milliseconds(std::chrono::system_clock::time_point when) {
  return std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace

std::optional<PreparedBatch> prepare_batch_jobs(const ojson& settings, BatchProvider provider, JobSink& sink,
                                                const std::atomic<bool>& stop_flag, const BatchClock& clock) {
  const bool gemini = provider == BatchProvider::gemini;
  const BatchInputs in = read_inputs(settings, provider);
  const std::vector<ProductGroup> groups = discover_product_groups(in.input_dir, in.group_mode, in.max_refs_setting);
  const std::vector<std::string> prompts = resolve_prompts_from_settings(settings);
  // A setting of 0 or below still allows one reference for each product.
  const std::size_t max_refs = static_cast<std::size_t>(std::max(1LL, in.max_refs_setting));
  const std::string request_format = image_request_output_format(in.format, in.background);
  const std::string out_ext = ui_format_to_api_and_ext(request_format).second;
  const bool transparent = normalize_image_background(in.background) == BACKGROUND_TRANSPARENT;

  PreparedBatch batch;
  batch.provider = provider;
  batch.output_dir = in.output_dir;
  batch.requests = std::make_unique<RequestFile>(in.output_dir);
  // Shared by every path choice of the batch, because none of the pictures exists on disk yet to
  // show that its name is taken.
  ReservedOutputPaths reserved;
  const long long total_tasks = static_cast<long long>(groups.size() * prompts.size());
  // With no tasks the total is given as 1, so the progress display never gets a total of zero.
  sink.progress(std::max(total_tasks, 1LL), 0);
  sink.log(own_line(fmt::format("准备 {} 半价省钱任务：{} 组产品，共 {} 张。", gemini ? "Gemini" : "OpenAI",
                                groups.size(), total_tasks)));
  if (!gemini) log_openai_notices(in, sink);

  const long long prompt_count = static_cast<long long>(prompts.size());
  for (const ProductGroup& group : groups) {
    // Looked at between products only, so one already begun is finished first. Returning drops
    // `batch` and with it the unpublished request file.
    if (stop_flag.load()) return std::nullopt;
    // Takes the first pictures of the group: with a limit of 3, five pictures give three and two
    // give two. The min keeps the end of the range inside the list.
    const std::vector<fs::path> refs(group.images.begin(),
                                     group.images.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(max_refs, group.images.size())));
    const std::string product = safe_name(group.base_stem);
    try {
      // Raw bytes go out here, so only a decode of its own tells a file that
      // is no picture; its product sends nothing and the others go on.
      require_pictures(refs);
    } catch (const ReferenceNotPicture& refused) {
      sink.status(own_line(fmt::format("未完成：{}，共 {} 张；未提交。{} [错误代码：{}]", product, prompt_count,
                                       refused.message(), REFERENCE_NOT_PICTURE_CODE)));
      // A refused product adds neither a request nor a manifest entry, and it does not move the
      // progress.
      continue;
    }
    const fs::path product_dir = in.output_dir / fs::u8path(product);
    create_folder(product_dir);
    // Every prompt of a product sends the same bytes: read and encode them once.
    std::optional<std::vector<EncodedReference>> encoded;
    // The same references without their data, for the text around it.
    std::vector<EncodedReference> skeleton;
    for (long long i = 1; i <= prompt_count; ++i) {
      std::string prompt = build_prompt(prompts[static_cast<std::size_t>(i - 1)], i, prompt_count,
                                        static_cast<long long>(refs.size()), "", in.source_mode, in.rule_entry);
      prompt = apply_generation_parameter_instructions(prompt, settings);
      if (gemini && transparent) prompt = transparent_background_prompt(prompt);
      const fs::path output_path = next_available_output_path(
          product_dir / fs::u8path(fmt::format("{}_{}.{}", product, i, out_ext)), &reserved);
      // An optional rather than a test for an empty list, so that a product without references is
      // not encoded again for each prompt.
      if (!encoded) {
        encoded = encode_references(refs);
        skeleton = *encoded;
        // With data_url cleared, the request builders write empty data members, which
        // append_with_data fills from `encoded`.
        for (EncodedReference& reference : skeleton) reference.data_url.clear();
      }

      ManifestTask task{.output_path = output_path,
                        .product = product,
                        .index = i,
                        .format = out_ext,
                        .background = in.background,
                        .provider = provider};
      if (gemini) {
        ojson entry = ojson::object();
        entry["request"] = gemini_request_for_batch(skeleton, prompt);
        entry["metadata"] = manifest_entry(task);
        // The separator goes before each entry but the first, so the list never ends in a comma.
        if (batch.task_count > 0) batch.requests->append(", ");
        std::vector<std::string_view> data;
        for (const EncodedReference& reference : *encoded) data.push_back(reference.base64());
        append_with_data(*batch.requests, dumps(entry), R"("data": "")", data);
        // Moved out only after the entry has been written; moved earlier, the metadata would be
        // missing from the request. Request and manifest thus carry the same values.
        batch.manifest.push_back(std::move(entry["metadata"]));
      } else {
        ojson body = openai_request_for_batch(skeleton, prompt, in.model, in.size, in.quality, request_format,
                                              in.background);
        // Prompt 2 of product "cup", as the fifth task at millisecond 1700000000000, gets
        // "cup_2_1700000000000_5". The running number keeps ids apart within one millisecond. It
        // must be set before manifest_entry runs, so that the manifest holds the same id as the
        // request line.
        task.custom_id = fmt::format("{}_{}_{}_{}", product, i, epoch_milliseconds(clock()), batch.task_count + 1);
        const ojson line = input_line(*task.custom_id, !refs.empty(), std::move(body));
        if (batch.task_count == 0) batch.first_url = line["url"].get<std::string>();
        std::vector<std::string_view> data;
        // The views borrow from `encoded`, which lives until the product is done, so the picture
        // data are not copied for each prompt.
        for (const EncodedReference& reference : *encoded) data.push_back(reference.data_url);
        append_with_data(*batch.requests, input_line_text(line), R"("image_url": "")", data);
        batch.manifest.push_back(manifest_entry(task));
      }
      ++batch.task_count;
      sink.progress(std::nullopt, static_cast<long long>(batch.task_count));
    }
  }
  // Reached with no groups, no prompts or every product refused. Nothing was appended then, so
  // there is no file to remove.
  if (batch.task_count == 0) {
    sink.log("没有可提交的半价任务。");
    return std::nullopt;
  }
  // The request file is still an unpublished temporary here. For Gemini it holds only the entries
  // joined by commas, without the head or the closing brackets.
  return batch;
}

}  // namespace kestrune::batch
