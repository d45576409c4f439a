/*
 * Converts task records to and from the snapshot that a resumed batch reads, and derives a hash
 * that identifies a task across runs. Writing follows SNAPSHOT_MEMBERS, which fixes the kept
 * members, their order and their conversion. Reading takes entries with a set `resume_key`,
 * normalises `refs` and compares paths with the given roots: one reader throws at the first stray
 * path, the other notes the problem on the task concerned. The identity combines task fields,
 * reference file metadata and chosen settings into sorted JSON, which generation_resume_key
 * hashes.
 */
#include "core/task_snapshot.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <cstdint>

#include "core/app_values.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/path_resolve.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// Being noreturn lets the switch in integer_member end a case with this call, without a break or
// return.
[[noreturn]] void wrong_value(std::string_view member, std::string_view what) {
  ErrorOptions options;
  options.kinds = kinds_of(Kind::wrong_type);
  throw Error(fmt::format("任务字段 {} {}", member, what), std::move(options));
}

bool truthy_member(const ojson& record, std::string_view key) {
  const ojson* v = settings_value(record, key);
  return v && json_truthy(*v);
}

// Absence alone selects the fallback; a stored null or empty text is returned as it is.
ojson member_or(const ojson& record, std::string_view key, const ojson& fallback) {
  const ojson* v = settings_value(record, key);
  return v ? *v : fallback;
}

// A member as a whole number: numbers (fractions cut toward zero), booleans and
// decimal texts convert; anything else is an error.
ojson integer_member(const ojson& record, std::string_view key) {
  const ojson* v = settings_value(record, key);
  // An absent member counts as 0, but a stored null reaches the default case and throws.
  if (!v) return 0;
  switch (v->type()) {
    case ojson::value_t::number_integer:
    // Passed through unconverted, so an unsigned value above the signed 64-bit range is kept,
    // where json_whole_number would throw.
    case ojson::value_t::number_unsigned: return *v;
    case ojson::value_t::boolean: return v->get<bool>() ? 1 : 0;
    case ojson::value_t::number_float: {
      double d = v->get<double>();
      // NaN, infinities and values near or beyond 2^63 must be stopped before the cast, which is
      // undefined for them. A value such as 3.9 goes on and becomes 3.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) wrong_value(key, "不是有效的整数");
      return static_cast<int64_t>(std::trunc(d));
    }
    case ojson::value_t::string:
      if (auto n = text::parse_int(v->get_ref<const std::string&>())) return *n;
      wrong_value(key, "不是整数");
    default: wrong_value(key, "不是整数");
  }
}

// A member as text: a text as itself, anything else in its written form.
std::string text_form(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string: return v.get<std::string>();
    case ojson::value_t::null: return "None";
    case ojson::value_t::boolean: return v.get<bool>() ? "True" : "False";
    default: return dumps(v, compact_style());
  }
}

// An absent member gives the empty text, while a stored null gives "None".
std::string text_member(const ojson& record, std::string_view key) {
  const ojson* v = settings_value(record, key);
  return v ? text_form(*v) : std::string();
}

// The texts of the task's `refs` (none when absent or null).
std::vector<std::string> ref_texts(const ojson& task) {
  std::vector<std::string> out;
  const ojson* refs = settings_value(task, "refs");
  if (!refs || refs->is_null()) return out;
  if (!refs->is_array()) wrong_value("refs", "不是路径列表");
  for (const auto& r : *refs) {
    if (!r.is_string()) wrong_value("refs", "含有不是路径的项");
    out.push_back(r.get<std::string>());
  }
  return out;
}

// Selects the conversion in serialize_one: `boolean` stores whether the value is set rather than
// the value, `as_is` copies JSON of any type, and `refs` resolves each path in the list.
enum class Stored { integer, text, boolean, as_is, refs };

// The `fallback` of rows other than `as_is` is never read. Among those that use it, an absent
// `_submission_state` is stored as "not_sent" and an absent `_retrieval` as null.
struct SnapshotMember {
  const char* name;
  Stored stored;
  const char* fallback;  // for `as_is`: the default text, nullptr for null
};

// The members a resumed batch needs, in their stored order.
constexpr SnapshotMember SNAPSHOT_MEMBERS[] = {
    {"group_index", Stored::integer, ""},
    {"group_total", Stored::integer, ""},
    {"refs", Stored::refs, ""},
    {"base_name", Stored::text, ""},
    {"source_base_name", Stored::text, ""},
    {"prompt_index", Stored::integer, ""},
    {"prompt_total", Stored::integer, ""},
    {"base_prompt", Stored::text, ""},
    {"style_name", Stored::text, ""},
    {"style_reference", Stored::text, ""},
    {"multi_style_selection", Stored::boolean, ""},
    {"pipeline_stage", Stored::as_is, ""},
    {"pipeline_id", Stored::as_is, ""},
    {"pipeline_parent", Stored::as_is, ""},
    {"pipeline_reference", Stored::as_is, ""},
    {"runner_design", Stored::boolean, ""},
    {"runner_text_prompt", Stored::text, ""},
    {"_submission_state", Stored::as_is, "not_sent"},
    {"_service_task_id", Stored::as_is, ""},
    {"_failure_code", Stored::as_is, "E-NOT-SUBMITTED"},
    {"history_id", Stored::as_is, ""},
    {"custom_name", Stored::boolean, ""},
    {"custom_extract_name", Stored::boolean, ""},
    {"custom_id", Stored::as_is, ""},
    {"custom_output_dir", Stored::as_is, ""},
    {"verification_source", Stored::as_is, ""},
    {"sku", Stored::as_is, ""},
    {"out_path", Stored::text, ""},
    {"png_out_path", Stored::text, ""},
    {"_attempted_once", Stored::boolean, ""},
    {"_retrieval", Stored::as_is, nullptr},
    {"resume_key", Stored::text, ""},
};

// Writes every member of the table even when the task lacks it, and leaves out whatever the table
// does not name. A new task member therefore survives a resume only once it has a row there.
ojson serialize_one(const GenerationTask& task) {
  ojson e = ojson::object();
  for (const SnapshotMember& m : SNAPSHOT_MEMBERS) {
    switch (m.stored) {
      case Stored::integer: e[m.name] = integer_member(task, m.name); break;
      case Stored::text: e[m.name] = text_member(task, m.name); break;
      case Stored::boolean: e[m.name] = truthy_member(task, m.name); break;
      case Stored::as_is: e[m.name] = member_or(task, m.name, m.fallback ? ojson(m.fallback) : ojson(nullptr)); break;
      case Stored::refs: {
        ojson refs = ojson::array();
        // References are stored in resolved form, whereas the output path members keep the text
        // the task holds.
        for (const auto& r : ref_texts(task)) refs.push_back(resolved_path_or_absolute(fs::path(r)).string());
        e[m.name] = std::move(refs);
        break;
      }
    }
  }
  return e;
}

bool inside_any(const fs::path& p, const std::vector<fs::path>& roots) {
  for (const auto& root : roots)
    if (path_within(p, root)) return true;
  return false;
}

// Paths in a resume file are outside input: a reference that leads out of the
// batch's folders is refused rather than read.
// A later transfer stage's own reference photo (`pipeline_reference`) is sent
// like its references, so it is held to the same folders.
std::string ref_refusal(const GenerationTask& task, const SnapshotPathRoots& roots) {
  // No roots means no restriction. Without this return, inside_any would find no match and each
  // reference would be refused.
  if (roots.refs.empty()) return {};
  std::vector<std::string> paths = ref_texts(task);
  // The test for a set value comes first because text_member would turn a null into the path
  // "None".
  if (truthy_member(task, "pipeline_reference")) paths.push_back(text_member(task, "pipeline_reference"));
  for (const auto& r : paths)
    if (!inside_any(fs::path(r), roots.refs)) return fmt::format("续跑记录中的参考图片不在任务文件夹内：{}", r);
  return {};
}

// The first kept output path of the task that leads out of the output folders.
const std::string* output_outside(const GenerationTask& task, const SnapshotPathRoots& roots,
                                  std::initializer_list<const char*> keys) {
  if (roots.outputs.empty()) return nullptr;
  for (const char* key : keys) {
    const ojson* v = settings_value(task, key);
    // serialize_one stores a missing output path as an empty text, so an empty one has to pass as
    // no path.
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) continue;
    const auto& p = v->get_ref<const std::string&>();
    // The pointer refers to the text inside `task`, so it must be used before that member is
    // changed.
    if (!inside_any(fs::path(p), roots.outputs)) return &p;
  }
  return nullptr;
}

void check_paths(const GenerationTask& task, const SnapshotPathRoots& roots) {
  if (std::string refusal = ref_refusal(task, roots); !refusal.empty()) throw Error(refusal);
  if (const std::string* p = output_outside(task, roots, {"out_path", "png_out_path"}))
    throw Error(fmt::format("续跑记录中的输出路径不在输出文件夹内：{}", *p));
}

// The stored task with its `refs` as a list of path texts.
GenerationTask read_back(const ojson& entry) {
  // Copies the whole entry, including members the table does not name, and then replaces `refs`.
  // Absent or null `refs` become an empty array; a value of another type throws in ref_texts.
  GenerationTask task = entry;
  ojson refs = ojson::array();
  for (auto& r : ref_texts(entry)) refs.push_back(std::move(r));
  task["refs"] = std::move(refs);
  return task;
}

// Both readers pass over entries that fail this test without reporting an error.
bool kept_entry(const ojson& entry) { return entry.is_object() && truthy_member(entry, "resume_key"); }

// The reference as the identity sees it: relative to the input folder when it
// lies inside (the folder test ignores letter case), else absolute.
std::string reference_text(const fs::path& ref, const fs::path& input_dir) {
  const std::string absolute = ref.string();
  std::vector<std::string> rel;
  auto ri = ref.begin();
  for (auto ii = input_dir.begin(); ii != input_dir.end(); ++ii, ++ri) {
    // Comparing whole components keeps `/data/in2/a.png` from counting as inside `/data/in`. A
    // reference that ends before the folder does is outside as well, and testing for the end first
    // avoids reading past it.
    if (ri == ref.end() || text::lower(ii->string()) != text::lower(ri->string())) return absolute;
  }
  for (; ri != ref.end(); ++ri) rel.push_back(ri->string());
  // With input folder `/data/In`, the reference `/data/in/a/b.png` gives `a/b.png`. Nothing is
  // left over when the reference is the input folder itself, which becomes ".".
  return rel.empty() ? std::string(".") : text::join(rel, "/");
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw Error("无法计算任务标识");
  std::string hex;
  hex.reserve(len * 2);
  // The padding keeps two digits per byte: 0x0a gives "0a", not "a".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

ojson fallback_resume_data() {
  ojson data = ojson::object();
  data["version"] = 1;
  data["completed"] = ojson::object();
  return data;
}

}  // namespace

// Snapshots are all or nothing: one member that cannot be converted makes the whole call throw.
ojson serialize_generation_tasks(const std::vector<GenerationTask>& tasks) {
  ojson out = ojson::array();
  for (const auto& task : tasks) out.push_back(serialize_one(task));
  return out;
}

// A null `roots` skips the path checks. With roots, the first stray path throws out of the loop,
// so the caller gets no partial list.
std::vector<GenerationTask> deserialize_generation_tasks(const ojson& snapshot, const SnapshotPathRoots* roots) {
  std::vector<GenerationTask> tasks;
  if (!snapshot.is_array()) return tasks;
  for (const auto& entry : snapshot) {
    if (!kept_entry(entry)) continue;
    GenerationTask task = read_back(entry);
    if (roots) check_paths(task, *roots);
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// A path problem affects its own task and the rest still load. `refs` of the wrong type still
// throw from read_back and end the whole call.
std::vector<SnapshotTask> deserialize_generation_tasks_per_task(const ojson& snapshot,
                                                                const SnapshotPathRoots& roots) {
  std::vector<SnapshotTask> tasks;
  if (!snapshot.is_array()) return tasks;
  for (const auto& entry : snapshot) {
    if (!kept_entry(entry)) continue;
    SnapshotTask loaded{read_back(entry)};
    // An empty `refused` means the references passed. A refused task stays in the result with its
    // references, so the caller has to look at this member.
    loaded.refused = ref_refusal(loaded.task, roots);
    // A task keeps its output paths as a pair, so one stray path drops both.
    if (output_outside(loaded.task, roots, {"out_path", "png_out_path"})) {
      loaded.task["out_path"] = "";
      loaded.task["png_out_path"] = "";
      loaded.outputs_dropped = true;
    }
    // Tested apart from the pair above, so a stray custom folder leaves valid output paths in
    // place, and the reverse.
    if (output_outside(loaded.task, roots, {"custom_output_dir"})) {
      loaded.task["custom_output_dir"] = "";
      loaded.outputs_dropped = true;
    }
    tasks.push_back(std::move(loaded));
  }
  return tasks;
}

// Stored resume keys are hashes of this exact text. Adding a member, changing a default or
// altering the JSON style gives existing tasks new keys, and their earlier records no longer
// match.
std::string generation_resume_identity_text(const GenerationTask& task, const fs::path& input_dir,
                                            const ojson& settings) {
  const fs::path base = resolved_path_or_absolute(input_dir);
  ojson refs = ojson::array();
  for (const auto& r : ref_texts(task)) {
    const fs::path ref = resolved_path_or_absolute(fs::path(r));
    // Both stay 0 when stat fails, so a missing reference still yields an identity instead of an
    // error.
    int64_t size = 0, mtime_ns = 0;
    struct stat st {};
    if (::stat(ref.c_str(), &st) == 0) {
      size = static_cast<int64_t>(st.st_size);
      // Seconds and nanoseconds are joined into one number: 5 s and 20 ns give 5000000020.
      // Rewriting a reference thus normally changes the key even if its path and size stay the
      // same.
      mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    refs.push_back(ojson::array({reference_text(ref, base), size, mtime_ns}));
  }

  ojson id = ojson::object();
  id["refs"] = std::move(refs);
  id["base_name"] = member_or(task, "base_name", "");
  // Normalised, so 3, 3.0 and "3" give the same identity. The members read through member_or keep
  // their JSON type, where 3 and "3" differ.
  id["prompt_index"] = integer_member(task, "prompt_index");
  id["prompt"] = member_or(task, "base_prompt", "");
  id["style_name"] = member_or(task, "style_name", "");
  id["style_reference"] = member_or(task, "style_reference", "");
  id["runner_text_prompt"] = member_or(task, "runner_text_prompt", "");
  id["runner_design"] = truthy_member(task, "runner_design");
  for (const char* key : {"runner_text_mode", "runner_text_layout", "runner_manual_text", "prompt_mode",
                          "prompt_rule_entry", "model", "size", "quality", "format", "background"})
    id[key] = member_or(settings, key, "");
  id["storage_mode"] = member_or(settings, "storage_mode", "总文件夹");
  // The default makes an absent setting equal to a stored "无", so writing the default out does not
  // change the key.
  for (const char* key : {"art_style", "artist_style", "pattern_layout", "ornament_pattern", "similarity"})
    id[key] = member_or(settings, key, "无");
  id["print_transfer"] = truthy_member(settings, "print_transfer");
  id["reference_batch"] = truthy_member(settings, "reference_batch");
  // The ratio enters the identity for this one value only; switching between other ratios leaves
  // the key as it was.
  if (const ojson* ratio = settings_value(settings, "image_ratio"); ratio && ratio->is_string() &&
                                                            ratio->get_ref<const std::string&>() == AUTO_PRODUCT_RATIO)
    id["image_ratio"] = *ratio;

  JsonStyle style = compact_style();
  // Sorting makes the text independent of the order in which the members were added above.
  style.sort_keys = true;
  return dumps(id, style);
}

std::string generation_resume_key(const GenerationTask& task, const fs::path& input_dir, const ojson& settings) {
  return sha256_hex(generation_resume_identity_text(task, input_dir, settings));
}

// Exceptions of any type are swallowed and lead to the same fallback as a missing or malformed
// file. The result therefore has a `completed` object in either case, but a loaded document's
// `version` is not checked.
ojson load_generation_resume_file(const fs::path& path) {
  try {
    auto doc = read_json_state_file(path);
    if (doc && doc->is_object()) {
      auto it = doc->find("completed");
      if (it != doc->end() && it->is_object()) return std::move(*doc);
    }
  } catch (...) {
  }
  return fallback_resume_data();
}

}  // namespace kestrune
