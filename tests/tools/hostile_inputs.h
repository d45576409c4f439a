#pragma once
// Hostile files and replies made on the spot, each a few kilobytes or a plain
// pattern: the inputs of the hostile-input test and of its benchmark.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/png_chunks.h"
#include "support/raw_zip.h"
#include "tools/custom_name/order_workbook_fixture.h"

namespace kestrune::testing::hostile {

namespace fs = std::filesystem;
using namespace kestrune::tools::custom_name_batch::fixtures;

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Fifty sheets whose relationships all lead to one part, that part padded
// with `blanks` bytes of white space.
inline void one_part_many_sheets(const fs::path& path, std::size_t blanks = 0) {
  std::vector<RawZipEntry> members =
      book({{.name = "S", .cells = "<row r=\"1\">" + is("A1", "SKU货号") + "</row>" + std::string(blanks, ' ')}});
  std::string wb = "<workbook xmlns=\"" + MAIN + "\" xmlns:r=\"" + REL + "\"><sheets>";
  std::vector<std::array<std::string, 2>> targets;
  for (int i = 1; i <= 50; ++i) {
    wb += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) + "\" r:id=\"rId" + std::to_string(i) + "\"/>";
    targets.push_back({"rId" + std::to_string(i), "worksheets/sheet1.xml"});
  }
  for (RawZipEntry& e : members) {
    if (e.name == "xl/workbook.xml") e.data = wb + "</sheets></workbook>";
    if (e.name == "xl/_rels/workbook.xml.rels") e.data = typed_rels(targets, REL + "/worksheet");
  }
  write_raw_zip(path, members);
}

// Five sheets of 60 MiB of blanks each: every part within its own cap.
inline void five_large_parts(const fs::path& path) {
  const std::string blanks(std::size_t{60} << 20, ' ');
  std::vector<Sheet> sheets;
  for (int i = 0; i < 5; ++i) sheets.push_back({.name = "S" + std::to_string(i), .cells = blanks});
  write_raw_zip(path, book(sheets));
}

// One shared string of nearly 4 MiB named by fifteen cells of each of
// `rows` rows, with no heading anywhere.
inline void one_long_string_everywhere(const fs::path& path, int rows_count = 200) {
  std::string row_cells;
  for (int c = 0; c < 15; ++c) row_cells += "<c t=\"s\"><v>0</v></c>";
  std::string rows;
  for (int r = 1; r <= rows_count; ++r) rows += "<row r=\"" + std::to_string(r) + "\">" + row_cells + "</row>";
  // The cell reader finds the shared strings through the workbook's relationships.
  std::vector<RawZipEntry> members = book({{.name = "S", .cells = rows}});
  for (RawZipEntry& e : members)
    if (e.name == "xl/_rels/workbook.xml.rels")
      e.data = typed_rels({{"rId1", "worksheets/sheet1.xml"}}, REL + "/worksheet",
                          "<Relationship Id=\"rS\" Type=\"" + REL + "/sharedStrings\" Target=\"sharedStrings.xml\"/>");
  members.push_back({.name = "xl/sharedStrings.xml",
                     .data = "<sst xmlns=\"" + MAIN + "\"><si><t>" + std::string((std::size_t{4} << 20) - 64, 'Y') + "</t></si></sst>",
                     .deflate = true});
  write_raw_zip(path, members);
}

// A picture of 5 MB (a small PNG and padding) in the picture column of 100 rows.
inline void one_picture_every_row(const fs::path& path) {
  const std::string small = png_file(2, 2, deflate_bytes(std::string(7, '\0'), 15));
  std::string anchors;
  for (int r = 1; r <= 100; ++r) anchors += anchor("oneCellAnchor", 2, r, pic("r1"));
  const std::string head = "<row r=\"1\">" + is("A1", "SKU货号") + is("C1", "商品图") + "</row>";
  write_raw_zip(
      path, book({{.name = "S", .cells = head, .after = "<drawing r:id=\"rD\"/>", .rels = rels({{"rD", "../drawings/drawing1.xml"}})}},
                 {{.name = "xl/drawings/drawing1.xml", .data = drawing(anchors)},
                  {.name = "xl/drawings/_rels/drawing1.xml.rels", .data = rels({{"r1", "../media/a.png"}})},
                  {.name = "xl/media/a.png", .data = small + std::string(5 << 20, '\0'), .deflate = true}}));
}

// A GIF whose screen and only frame are 65535 x 2730 with no pixel data.
inline std::string gif_bomb() {
  std::string g = "GIF89a";
  const auto le16 = [&](unsigned v) { g += static_cast<char>(v & 0xFF), g += static_cast<char>(v >> 8); };
  le16(65535), le16(2730);
  g += std::string("\x80\x00\x00", 3) + std::string(6, '\0');  // a global table of two colours
  g += '\x2C', le16(0), le16(0), le16(65535), le16(2730), g += '\0';
  g += std::string("\x02\x01\x2C\x00\x3B", 5);  // LZW of a clear and an end code, the trailer
  return g;
}

// A lossless WebP of 16383 x 10923 pixels whose prefix codes each hold one
// symbol: every pixel costs no bits at all.
inline std::string webp_bomb() {
  std::string bits;
  std::uint64_t acc = 0;
  int used = 0;
  const auto put = [&](std::uint64_t value, int count) {
    acc |= value << used;
    used += count;
    while (used >= 8) bits += static_cast<char>(acc & 0xFF), acc >>= 8, used -= 8;
  };
  put(0x2F, 8);
  put(16383 - 1, 14), put(10923 - 1, 14), put(0, 1), put(0, 3);
  put(0, 1);  // no transform
  put(0, 1);  // no colour cache
  put(0, 1);  // no meta prefix codes
  for (int code = 0; code < 5; ++code) put(1, 1), put(0, 1), put(0, 1), put(0, 1);  // simple, one symbol: 0
  if (used) bits += static_cast<char>(acc & 0xFF);
  if (bits.size() % 2) bits += '\0';
  const auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  const std::string chunk = "VP8L" + le32(static_cast<std::uint32_t>(bits.size())) + bits;
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

// A 16-bit RGBA PNG of 13377 x 13377 zero pixels, about 1.4 MB.
inline std::string png16_bomb() {
  const std::uint32_t side = 13377;
  const std::string row(1 + std::size_t{side} * 8, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE);
  std::string idat;
  char out[1 << 16];
  for (std::uint32_t r = 0; r < side; ++r) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = r + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, flush);
      idat.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  const std::string ihdr = png_be32(side) + png_be32(side) + std::string("\x10\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

inline std::string members_json(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

// A CSV of a heading and `orders` short order rows.
inline std::string many_orders_csv(std::size_t orders) {
  std::string many = "SKU货号,文字内容,定制ID\n";
  for (std::size_t i = 0; i < orders; ++i) many += "A" + std::to_string(i) + ",x,y\n";
  return many;
}

// An array of `values` zeros.
inline std::string zeros_json(std::size_t values) {
  std::string text = "[0";
  text.reserve(values * 2 + 1);
  for (std::size_t i = 1; i < values; ++i) text += ",0";
  return text + "]";
}

// Every input in `dir`, under the names the test and the benchmark use.
inline void make_all(const fs::path& dir, std::size_t orders) {
  one_part_many_sheets(dir / "one_part.xlsx");
  five_large_parts(dir / "five_parts.xlsx");
  one_long_string_everywhere(dir / "long_string.xlsx");
  write_bytes(dir / "commas.csv", std::string(std::size_t{8} << 20, ','));
  write_bytes(dir / "line_feeds.csv", std::string(std::size_t{24} << 20, '\n'));
  write_bytes(dir / "many.csv", many_orders_csv(orders));
  one_picture_every_row(dir / "pictures.xlsx");
  write_bytes(dir / "members.json", members_json(100000));
  // Just over the million values one JSON text may hold.
  write_bytes(dir / "zeros.json", zeros_json(std::size_t{1} << 20));
  write_bytes(dir / "bomb.gif", gif_bomb());
  write_bytes(dir / "bomb.webp", webp_bomb());
  write_bytes(dir / "bomb16.png", png16_bomb());
}

}  // namespace kestrune::testing::hostile
