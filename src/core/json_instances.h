#pragma once
// The JSON types' code is compiled once, in json_instances.cpp. Every other
// source sees these declarations and calls that code instead of emitting
// its own copy of the parser, the serializer and the value's members: in an
// unoptimised build that copy was a fifth of every object file, and most of
// the compiler's time went into generating it again for each source (the
// sanitizer build of everything took a quarter less processor time without
// it). Only the unoptimised builds do this (CMakeLists.txt defines
// KESTRUNE_JSON_COMPILED_ONCE there): an optimised build inlines most of that
// code where it is used and merges the rest at the link, so there the
// declarations would only make the program larger, with every member
// compiled, the unused ones too.
//
// Only classes whose every member compiles for these types are named here
// (the iterators are not: their conversions between const and non-const
// only compile where they are used).
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#define KESTRUNE_JSON_INSTANCES(KIND)                                                                           \
  KIND template class nlohmann::basic_json<nlohmann::ordered_map>;                                             \
  KIND template class nlohmann::basic_json<>;                                                                  \
  KIND template struct nlohmann::ordered_map<std::string, nlohmann::ordered_json, std::less<void>,            \
                                             std::allocator<std::pair<const std::string, nlohmann::ordered_json>>>; \
  KIND template class std::vector<nlohmann::ordered_json>;                                                     \
  KIND template class std::vector<nlohmann::json>;                                                             \
  KIND template class std::map<std::string, nlohmann::json, std::less<void>>;                                  \
  KIND template class nlohmann::detail::serializer<nlohmann::ordered_json>;                                    \
  KIND template class nlohmann::detail::serializer<nlohmann::json>;                                            \
  KIND template class nlohmann::detail::json_ref<nlohmann::ordered_json>;                                      \
  KIND template class nlohmann::detail::json_ref<nlohmann::json>;                                              \
  KIND template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;                           \
  KIND template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                   \
  KIND template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;                  \
  KIND template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                          \
  KESTRUNE_JSON_READERS(KIND, nlohmann::ordered_json)                                                          \
  KESTRUNE_JSON_READERS(KIND, nlohmann::json)

// The parser and lexer of each kind of text the sources read: character
// pointers (string views, buffers) and string iterators (std::string).
#define KESTRUNE_JSON_READERS(KIND, JSON)                                                                       \
  KIND template class nlohmann::detail::lexer<JSON, nlohmann::detail::iterator_input_adapter<const char*>>;   \
  KIND template class nlohmann::detail::parser<JSON, nlohmann::detail::iterator_input_adapter<const char*>>;  \
  KIND template class nlohmann::detail::lexer<                                                                  \
      JSON, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                             \
  KIND template class nlohmann::detail::parser<                                                                 \
      JSON, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

#ifdef KESTRUNE_JSON_COMPILED_ONCE
KESTRUNE_JSON_INSTANCES(extern)
#endif
