#pragma once
// What a click on a template tile leads to, the download page's progress
// text, and the sentences of opening, downloading and importing templates:
// the rules of the template opening that need no display.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune::mockups {

inline constexpr const char* STATUS_CHECKING = "正在校验模板文件……";
inline constexpr const char* FOLDER_ERROR_TITLE = "模板目录";

// The pending and download pages.
inline constexpr const char* PAGE_NEEDS_DOWNLOAD = "需要下载该模版";
inline constexpr const char* PAGE_DOWNLOAD_BUTTON = "下载模版";
inline constexpr const char* PAGE_IMPORT_BUTTON = "导入本地模板包";
inline constexpr const char* PAGE_FETCHING = "正在获取模版……";
inline constexpr const char* PAGE_UNPUBLISHED = "该模版暂未发布，发布后请刷新重试。";
inline constexpr const char* DOWNLOAD_FAILED = "模板下载失败，请检查网络后重试。";

// The import of a package from customer service.
inline constexpr const char* IMPORT_HOST_RUNNING_TITLE = "导入模板";
inline constexpr const char* IMPORT_HOST_RUNNING = "请先返回上级关闭当前模板，再导入。";
inline constexpr const char* IMPORT_CHOOSER_TITLE = "选择客服提供的加密模板ZIP";
inline constexpr const char* STATUS_IMPORTING = "正在校验并导入模板……";
inline constexpr const char* IMPORT_NOT_PUBLISHED = "该模板版本尚未发布或已停用，请联系客户服务";
inline constexpr const char* IMPORT_OTHER_ENTRANCE = "选择的模板包与当前入口不匹配";
inline constexpr const char* IMPORT_FAILED = "导入模板失败，请检查网络连接、模板文件以及模板目录的写入权限后重试。";
inline constexpr const char* IMPORT_FAILED_TITLE = "导入模板失败";

// The custom templates of this computer.
inline constexpr const char* PERSONAL_CHOOSER_TITLE = "导入定制模版包（仅本机可见）";
inline constexpr const char* STATUS_PERSONAL_IMPORTING = "正在导入本机定制模板……";
inline constexpr const char* PERSONAL_IMPORTED = "已导入，仅当前电脑可见，未发布或上传模板内容。";
inline constexpr const char* PERSONAL_FAILED_TITLE = "导入失败";
inline constexpr const char* PERSONAL_FAILED = "导入失败，请检查模板文件以及模板目录的写入权限后重试。";
inline constexpr const char* PERSONAL_NO_MACHINE = "无法识别本机，定制模板暂不能导入。";
inline constexpr const char* PERSONAL_CHANGED = "该定制模板的文件已改变或无法读取，请重新导入。";
inline constexpr const char* COVER_CHOOSER_TITLE = "选择定制模板封面";
inline constexpr const char* COVER_SAVED = "封面已保存，仅当前电脑可见。";
inline constexpr const char* COVER_FAILED_TITLE = "封面设置失败";
inline constexpr const char* COVER_FAILED = "无法读取该图片，请换一张图片重试。";

// Whether a record's member is the JSON value true.
bool record_flag(const ojson& record, std::string_view key);

// What a click on a template tile starts: a custom template of this computer
// opens from its own file, an entrance without a published package shows
// the pending page, any other template has its installed package checked.
enum class OpenStep { launch_local, pending_page, check_package };
OpenStep open_step(const ojson& item);

// Whether `file` is an installed regular file whose SHA-256 is `digest`; a
// file that cannot be tested or read is not valid. Reads the whole file.
bool package_valid(const std::filesystem::path& file, std::string_view digest);

// The download page's progress text: "正在下载模板 " and done / total as a
// whole percentage, a half going to the even number (a total under 1 counts
// as 1).
std::string download_progress_text(std::uint64_t done, std::uint64_t total);

}  // namespace kestrune::mockups
