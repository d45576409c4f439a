#pragma once
// The product pictures pasted into an order workbook: floating pictures
// anchored in the product-picture column, WPS cell images named by a DISPIMG
// formula and Excel pictures placed in a cell. Each is checked from its header
// and written unchanged into a folder; nothing is decoded and no linked
// picture is ever fetched.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/documents/document_error.h"

namespace kestrune::tools::custom_name_batch {

inline constexpr std::string_view PICTURES_NEED_WORKBOOK =
    "文档图片模式请使用含嵌入图片的XLSX或XLSM；CSV需填写SKU图片文件夹。";
inline constexpr std::string_view PICTURE_COLUMN_MISSING = "文档图片模式必须有“商品图”列，以免误用副图。";
inline constexpr std::string_view PICTURE_TOO_LARGE = "文档图片尺寸过大";
// A package that is damaged or breaks one of the caps below.
inline constexpr std::string_view ORDER_PACKAGE_BROKEN = "订单文档已损坏或过大，无法读取";
// A picture the image library cannot open from its header.
inline constexpr std::string_view PICTURE_UNREADABLE = "订单文档中的图片已损坏或格式不受支持，无法读取";

// A media part above this size (as the directory declares it) is skipped;
// one that inflates past it refuses the package.
inline constexpr std::uint64_t MAX_PICTURE_PART = std::uint64_t{40} << 20;
inline constexpr long long MAX_PICTURE_PIXELS = 80000000;
// Every XML part is parsed whole: bound what one may inflate to.
inline constexpr std::uint64_t MAX_PICTURE_XML_PART = std::uint64_t{64} << 20;

// What one document's pictures may write beyond the document's own size: a
// picture may stand in many rows, each of which gets a copy of it.
inline constexpr std::uint64_t MAX_PICTURES_WRITTEN = std::uint64_t{256} << 20;
// "定制文档“<file>”的图片共超过 256MB，请拆分后导入"
std::string pictures_too_large(std::string_view file);
using documents::DocumentTooLarge;
KESTRUNE_ERROR_CLASS(PicturesTooLarge, DocumentTooLarge);

// (sheet name, 1-based row) -> the files saved for that row, in saving order.
using PictureMap = std::map<std::pair<std::string, long long>, std::vector<std::filesystem::path>>;

// Saves every picture of each sheet's product-picture column into
// `destination` (made when missing) as "<entries in the folder>_<row><ext>".
// Throws kestrune::Error with a sentence for the user; files saved before a
// failure stay, except when the pictures would write more than the document's
// size and MAX_PICTURES_WRITTEN (PicturesTooLarge), which takes back every one.
PictureMap document_images(const std::filesystem::path& document, const std::filesystem::path& destination);

}  // namespace kestrune::tools::custom_name_batch
