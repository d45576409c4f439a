#pragma once
// Source texts of the two built-in prompt libraries as written for the Amazon
// style. The Taobao style is derived from them (core/prompt_library.cpp).
#include <array>
#include <string_view>

namespace kestrune::prompt_texts {

struct PromptSet {
  std::string_view single;                 // one prompt for a whole long page
  std::array<std::string_view, 10> multi;  // one prompt per carousel image
};

// The built-in library: standard product mode and print pattern mode.
extern const PromptSet STANDARD_PRODUCT;
extern const PromptSet PRINT_PATTERN;

// The minimal-style library: by mode and by reference count.
extern const PromptSet MINIMAL_STANDARD_SINGLE_REFERENCE;
extern const PromptSet MINIMAL_PRINT_SINGLE_REFERENCE;
extern const PromptSet MINIMAL_PRINT_MULTI_REFERENCE;

}  // namespace kestrune::prompt_texts
