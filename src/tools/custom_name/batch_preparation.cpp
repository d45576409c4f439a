/*
 * Turns an order document into a batch folder on disk and a list of generation tasks. Rows are
 * read first, pictures are then found either in an indexed image folder or in the workbook itself,
 * and check_rows gives each row a status before the batch folder exists. The status steers
 * everything after that: a row marked READY gets its copies and a task, while the others appear
 * only in the check list. Pictures go from the user's folder to the source folder and from there
 * to the check copy, so the tasks depend on files inside the batch alone.
 */
#include "tools/custom_name/batch_preparation.h"

#include <fmt/format.h>

#include <map>
#include <system_error>
#include <unordered_map>

#include "core/atomic_json.h"
#include "core/csv_text.h"
#include "core/error.h"
#include "core/file_names.h"
#include "core/local_time.h"
#include "core/path_resolve.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform_error.h"
#include "records/random_id.h"
#include "tools/custom_name/name_template.h"
#include "tools/custom_name/order_pictures.h"

namespace kestrune::tools::custom_name_batch {

namespace fs = std::filesystem;

// The columns stand in the order in which check_list_fields puts its values; a change to one needs
// the same change in the other.
const std::vector<std::string> CHECK_LIST_HEADER = {"sheet", "row", "SKU货号", "文字内容", "定制ID", "source", "状态"};

namespace {

// These sentences are stored as a row's status and written to the check list. Any status other
// than READY keeps the row out of the tasks.
constexpr std::string_view EMPTY_FIELDS = "SKU货号、文字内容或定制ID为空";
constexpr std::string_view BAD_ID = "定制ID不能用作Windows文件名";
constexpr std::string_view DUPLICATE_ID = "定制ID重复，未提交以避免覆盖或重复生成";
constexpr std::string_view CHECK_COPY_CLASH = "定制ID与另一条记录的核对原图名称冲突，请分批或使用单独文件夹";
constexpr std::string_view NO_WORKBOOK_PICTURE = "文档该行商品图缺失或不支持，请提供图片文件夹";
constexpr std::string_view NO_PICTURE = "未找到文件名完全对应SKU货号的图片";
constexpr std::string_view SEVERAL_PICTURES = "找到多张同SKU图片，请保留唯一对应图片";

fs::path u8(std::string_view text) { return fs::u8path(std::string(text)); }

std::string u8text(const fs::path& path) { return path.string(); }

// The picture suffixes compared as the index stores them.
std::string lower_suffix(const fs::path& path) { return text::lower(u8text(path.extension())); }

// Every picture under `root` by its case-folded stem. Batch folders made
// earlier inside the image folder are never searched; a subfolder that cannot
// be listed is passed over, and links to folders are not followed.
std::unordered_map<std::string, std::vector<fs::path>> picture_index(const fs::path& root) {
  // A stem can hold several paths: Cat-01.JPG and sub/cat-01.png both land under "cat-01", and a
  // row with that SKU then gets SEVERAL_PICTURES instead of an arbitrary one of the two.
  std::unordered_map<std::string, std::vector<fs::path>> index;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw Error("无法读取 SKU 图片文件夹：" + u8text(root) + "：" + platform::os_error_text(ec));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::path& path = it->path();
    // Only the part below the root is searched for the prefix, so a root that itself lies inside a
    // batch folder can still be indexed.
    const std::string relative = u8text(path.lexically_relative(root));
    if (text::contains(relative, BATCH_PREFIX)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // EXTENSIONS holds lower-case suffixes with their dot, hence the lowered suffix here.
    if (!it->is_regular_file(ec) || !EXTENSIONS.count(lower_suffix(path))) continue;
    index[text::casefold(u8text(path.stem()))].push_back(path);
  }
  return index;
}

// A private folder of the workbook's pictures, gone when the call ends.
class PictureFolder {
 public:
  // Copying is ruled out because the destructor of either copy would delete the folder the other
  // still uses.
  PictureFolder() : path_(platform::make_temp_dir("qvrn_orders_")) {}
  PictureFolder(const PictureFolder&) = delete;
  PictureFolder& operator=(const PictureFolder&) = delete;
  ~PictureFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // may run while another error is already on its way up.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// create_directory returns false without an error when the folder is already there. That counts as
// a failure here, since a batch must not mix with older files; make_folders, in contrast, accepts
// an existing folder.
void make_new_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::create_directory(folder, ec) || ec)
    throw Error("无法创建定制批次文件夹：" + u8text(folder) + (ec ? "：" + platform::os_error_text(ec) : "（已存在）"));
}

void make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error("无法创建文件夹：" + u8text(folder) + "：" + platform::os_error_text(ec));
}

// Copies that would replace something are refused: a clash here means two
// rows would share one file, and the seller would get the wrong picture.
void copy_new(const fs::path& from, const fs::path& to) {
  if (!platform::copy_no_replace(from, to))
    throw Error("定制批次文件已存在，未覆盖：" + u8text(to));
}

// The check copy's name next to the row's result.
fs::path check_copy_path(const fs::path& task_output, const fs::path& picture, const std::string& custom_id,
                         bool own_folders) {
  // In the shared folder the copy is named after the ID: ID B7 with picture A100.png gives
  // B7_1.png. In a folder of its own the picture keeps its name, unless its stem equals the ID
  // apart from case; A100.png for ID a100 becomes SKU原图_A100.png, which leaves the ID's own name
  // free.
  const std::string name = u8text(picture.filename());
  if (!own_folders) return task_output / u8(custom_id + "_1" + u8text(picture.extension()));
  if (text::casefold(u8text(picture.stem())) == text::casefold(custom_id))
    return task_output / u8(std::string(SOURCE_FOLDER) + "_" + name);
  return task_output / u8(name);
}

// The results folder of one ID: the ID passed valid_filename already; the
// joined path is held inside the results folder all the same, since a wrong
// folder here would put a customer's picture among another's.
fs::path own_output_folder(const fs::path& output_dir, const std::string& custom_id) {
  const fs::path folder = (output_dir / u8(custom_id)).lexically_normal();
  if (folder.parent_path() != output_dir.lexically_normal() || folder.filename() != u8(custom_id))
    throw Error("定制ID不能用作文件夹名称：" + custom_id);
  return folder;
}

GenerationTask task_record(const ReportRow& row, const fs::path& source_copy, const fs::path& task_output,
                           const fs::path& check_copy, const std::string& prompt, bool extract, long long index) {
  // The reference is the copy in the batch's source folder, never the matched picture itself: a
  // workbook picture lies in a temporary folder that is gone once prepare_batch returns.
  GenerationTask t = ojson::object();
  t["group_index"] = index;
  t["group_total"] = 0;  // set once every task is known
  t["refs"] = ojson::array({u8text(source_copy)});
  t["base_name"] = row.order.custom_id;
  t["source_base_name"] = row.order.sku;
  t["prompt_index"] = 1;
  t["prompt_total"] = 1;
  t["base_prompt"] = prompt;
  t["custom_name"] = true;
  t["custom_extract_name"] = extract;
  t["custom_id"] = row.order.custom_id;
  t["sku"] = row.order.sku;
  t["custom_output_dir"] = u8text(resolved_path(task_output));
  t["verification_source"] = u8text(resolved_path(check_copy));
  t["order_sheet"] = row.order.sheet;
  t["order_row"] = row.order.row;
  return t;
}

}  // namespace

std::vector<std::string> check_list_fields(const ReportRow& row) {
  return {row.order.sheet,     std::to_string(row.order.row), row.order.sku, row.order.text,
          row.order.custom_id, u8text(row.source),            row.status};
}

std::vector<ReportRow> check_rows(const std::vector<OrderRow>& rows, const RowMatches& matches,
                                  std::string_view storage_mode, bool embedded) {
  // IDs are counted over all rows before any is judged, so every row of a duplicate fails and not
  // just the later ones. Case is folded because Windows file names ignore it: A1 and a1 count as
  // two of the same. Empty IDs are left out, as they have a status of their own.
  std::unordered_map<std::string, int> duplicates;
  for (const OrderRow& row : rows)
    if (!row.custom_id.empty()) ++duplicates[text::casefold(row.custom_id)];
  const bool shared = storage_mode == SHARED_FOLDER;

  std::vector<ReportRow> report;
  report.reserve(rows.size());
  for (const OrderRow& row : rows) {
    const std::vector<fs::path> found = matches(row);
    const std::string id = text::casefold(row.custom_id);
    auto counted = [&](const std::string& key) {
      auto it = duplicates.find(key);
      return it == duplicates.end() ? 0 : it->second;
    };
    // Both sides of an X / X_1 pair fail: X's check copy would be named X_1
    // in the shared folder where X_1's result goes.
    const bool copy_clash =
        shared && (counted(id + "_1") > 0 ||
                   (text::ends_with(id, "_1") && counted(id.substr(0, id.size() - 2)) > 0));
    // The first check that fails decides the status, so the order matters: a bad ID is reported
    // before a duplicate, and problems with the ID before a missing picture.
    std::string_view status = READY;
    if (row.text.empty() || row.custom_id.empty() || (row.sku.empty() && !embedded))
      status = EMPTY_FIELDS;
    else if (!valid_filename(row.custom_id))
      status = BAD_ID;
    else if (counted(id) > 1)
      status = DUPLICATE_ID;
    else if (copy_clash)
      status = CHECK_COPY_CLASH;
    else if (found.empty())
      status = embedded ? NO_WORKBOOK_PICTURE : NO_PICTURE;
    else if (found.size() > 1)
      status = SEVERAL_PICTURES;
    // A row that failed for another reason can still carry its picture, so the status and not the
    // source tells whether a row may be used.
    report.push_back({row, found.size() == 1 ? found.front() : fs::path(), std::string(status)});
  }
  return report;
}

PreparedBatch prepare_batch(const fs::path& document, std::string_view image_root, std::string_view name_template,
                            const std::optional<fs::path>& desktop, std::string_view storage_mode, bool extract) {
  // Called only for its exception, so that an unusable template stops the batch before any folder
  // is made; name_prompt validates the template again for each row.
  validate_template(name_template);
  if (storage_mode != SHARED_FOLDER && storage_mode != OWN_FOLDERS)
    throw Error("定制换名请选择总文件夹或单独文件夹。");
  const std::vector<OrderRow> rows = read_orders(document);
  // Workbook pictures are used only for an extract batch with a blank image folder. Without
  // extract, a blank folder is an error.
  const bool embedded = extract && text::strip(image_root).empty();
  fs::path root;
  if (!embedded) {
    std::error_code ec;
    if (text::strip(image_root).empty()) throw Error("请选择有效的 SKU 图片文件夹。");
    root = resolved_path_or_absolute(u8(image_root));
    if (!fs::is_directory(root, ec)) throw Error("请选择有效的 SKU 图片文件夹。");
  }

  // The temporary folder is declared at function level because the matched paths point into it
  // until the copies below are made.
  std::unordered_map<std::string, std::vector<fs::path>> index;
  std::optional<PictureFolder> pictures_folder;
  PictureMap embedded_images;
  if (embedded) {
    pictures_folder.emplace();
    embedded_images = document_images(document, pictures_folder->path());
  } else {
    index = picture_index(root);
  }
  const RowMatches matches = [&](const OrderRow& row) -> std::vector<fs::path> {
    if (embedded) {
      auto it = embedded_images.find({row.sheet, row.row});
      return it == embedded_images.end() ? std::vector<fs::path>{} : it->second;
    }
    auto it = index.find(text::casefold(row.sku));
    return it == index.end() ? std::vector<fs::path>{} : it->second;
  };

  PreparedBatch batch;
  batch.report = check_rows(rows, matches, storage_mode, embedded);

  const fs::path target = desktop ? *desktop : desktop_folder();
  make_folders(target);
  // The time has a resolution of one second, so six random hex digits keep batches started in the
  // same second apart. The prefix is what picture_index recognises and skips in later runs.
  batch.batch_dir = target / u8(std::string(BATCH_PREFIX) + format_local_now("%Y%m%d_%H%M%S") + "_" +
                                random_uuid_hex().substr(0, 6));
  make_new_folder(batch.batch_dir);
  const fs::path source_dir = batch.batch_dir / u8(SOURCE_FOLDER);
  make_new_folder(source_dir);
  batch.output_dir = batch.batch_dir / u8(RESULT_FOLDER);
  make_new_folder(batch.output_dir);

  const bool own_folders = storage_mode == OWN_FOLDERS;
  // Rows with the same SKU share one source copy. Without this map the second such row would make
  // copy_new throw, because the file is already there.
  std::map<fs::path, fs::path> copied;
  for (const ReportRow& row : batch.report) {
    if (row.status != READY) continue;
    auto [at, fresh] = copied.try_emplace(row.source, source_dir / row.source.filename());
    if (fresh) copy_new(row.source, at->second);
    const fs::path task_output =
        own_folders ? own_output_folder(batch.output_dir, row.order.custom_id) : batch.output_dir;
    make_folders(task_output);
    const fs::path check_copy = check_copy_path(task_output, row.source, row.order.custom_id, own_folders);
    copy_new(at->second, check_copy);
    // Numbers come from the tasks made so far, not from the rows: with rows ready, failed, ready
    // the tasks get 1 and 2, and the total set below is 2.
    batch.tasks.push_back(task_record(row, at->second, task_output, check_copy,
                                      name_prompt(name_template, row.order.text), extract,
                                      static_cast<long long>(batch.tasks.size()) + 1));
  }
  for (GenerationTask& task : batch.tasks) task["group_total"] = static_cast<long long>(batch.tasks.size());

  std::vector<std::vector<std::string>> lines;
  lines.reserve(batch.report.size());
  for (const ReportRow& row : batch.report) lines.push_back(check_list_fields(row));
  atomic_write_bytes(batch.batch_dir / u8(CHECK_LIST), csv::document(CHECK_LIST_HEADER, lines));

  // A document that happens to be named like the check list gets the next
  // free name instead of replacing the list just written.
  for (;;) {
    // The name found free can be taken before the copy is made; the copy then returns false and
    // the next free name is looked up.
    const fs::path copy = next_available_output_path(batch.batch_dir / document.filename());
    if (platform::copy_no_replace(document, copy)) break;
  }
  return batch;
}

fs::path desktop_folder() { return platform::usable_desktop_dir(); }

}  // namespace kestrune::tools::custom_name_batch
