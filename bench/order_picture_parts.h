#pragma once
// The picture parts of the order workbooks the benchmarks write: numbered
// grey PNGs and the floating anchors that place them in the picture column.
#include <zlib.h>

#include <string>

#include <fmt/format.h>

#include "support/png_chunks.h"

namespace kestrune::bench {

// An 800 x 800 grey PNG of about 20 KiB, numbered so that no two are alike.
inline std::string order_picture(int n) {
  std::string raw;
  for (int y = 0; y < 800; ++y) raw += '\0' + std::string(800 * 3, static_cast<char>((n + y) % 251));
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 1);
  packed.resize(size);
  return testing::png_file(800, 800, packed);
}

// The drawing part's start, with the namespaces the anchors use.
inline std::string drawing_start(const std::string& relationships_namespace) {
  return "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" + relationships_namespace + "\">";
}

// Picture `n` (relationship "p<n>") anchored at the 0-based column and row.
inline std::string picture_anchor(int column, int row, int n) {
  return fmt::format(
      "<xdr:oneCellAnchor><xdr:from><xdr:col>{0}</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>{1}</xdr:row>"
      "<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:ext cx=\"100\" cy=\"100\"/><xdr:pic><xdr:nvPicPr>"
      "<xdr:cNvPr id=\"{2}\" name=\"Picture {2}\"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill>"
      "<a:blip r:embed=\"p{2}\"/></xdr:blipFill><xdr:spPr/></xdr:pic><xdr:clientData/></xdr:oneCellAnchor>",
      column, row, n);
}

}  // namespace kestrune::bench
