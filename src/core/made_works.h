#pragma once
// The pictures this program wrote for the seller (generated results, mockup
// results), so that the works galleries show works and never the seller's
// own photos lying in the same folders. An append-only list of path keys in
// the local per-user folder: one line per picture, written in one append, so
// that writers in several threads or processes never drop each other's lines.
#include <cstdint>
#include <filesystem>

#include "core/output_registry.h"

namespace kestrune {

// "<local per-user folder>/KestruneAI/作品记录.txt".
std::filesystem::path made_works_record_path();

// Notes `picture` (its normalized_path_key). A record that cannot be written
// costs the gallery that one picture and nothing else: never throws.
void record_made_work(const std::filesystem::path& picture) noexcept;

// The keys noted so far; an absent or unreadable record gives none. Reads at
// most the newest MADE_WORKS_READ_CAP bytes.
PathKeySet load_made_works();
inline constexpr std::uintmax_t MADE_WORKS_READ_CAP = 32u << 20;

}  // namespace kestrune
