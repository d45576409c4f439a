#pragma once
// The entries of the customer-service card, taken from a catalogue document.
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace kestrune::widgets {

// Copies of the elements of the document's `customer_service` that are
// objects whose `image` is a text with a non-blank character, in order, each
// with all its keys. An absent `customer_service`, or one that is not a list,
// gives none.
std::vector<ojson> support_items(const ojson& document);

// The page keys a home card may target, each with the position of its work
// mode in the header's list "图生图", "文生图", "图生视频", "文生视频".
inline constexpr std::array<std::pair<std::string_view, int>, 4> PAGE_MODE_INDEX{{
    {"page:img2img", 0},
    {"page:txt2img", 1},
    {"page:img2video", 2},
    {"page:txt2video", 3},
}};

// The same page keys with the labels an editor of home cards offers them by.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> HOME_PAGE_TARGETS{{
    {"图生图（大板块）", "page:img2img"},
    {"文生图（大板块）", "page:txt2img"},
    {"图生视频（大板块）", "page:img2video"},
    {"文生视频（大板块）", "page:txt2video"},
}};

}  // namespace kestrune::widgets
