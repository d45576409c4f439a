#pragma once
// What the main window shows where this build lacks a part; the work that
// builds each part deletes its line.
#include <string_view>

namespace kestrune::placeholder_texts {

inline constexpr std::string_view PAGE_COLLECTOR = "网页图片采集需要外部采集程序，本版本尚未接入。";

}  // namespace kestrune::placeholder_texts
