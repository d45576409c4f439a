/*
 * Reads Tcl results as words or numbers through eval, which needs the interpreter SetUp creates.
 */
#include "tk_fixture.h"

#include <cstdlib>

#include "widgets/widget_support.h"

namespace kestrune::widgets {

std::vector<std::string> TkFixture::words(const ui::Words& command) { return split_words(eval(command)); }

// A word strtod can't parse becomes 0 instead of failing the test.
std::vector<double> TkFixture::coords(const std::string& canvas, const std::string& item) {
  std::vector<double> out;
  for (const auto& w : words({canvas, "coords", item})) out.push_back(std::strtod(w.c_str(), nullptr));
  return out;
}

}  // namespace kestrune::widgets
