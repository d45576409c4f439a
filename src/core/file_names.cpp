/*
 * Makes file-name pieces and picks output paths that collide neither with the disk nor with names
 * already promised. A path is found by probing numbered candidates against both; a lease then
 * records it in the shared name set and in a count per name, under one mutex. Publishing renames
 * without replacing and asks for another candidate when the name is taken. Reservation keys are
 * lower-case path text throughout, so names that differ only in letter case collide.
 */
#include "core/file_names.h"

#include <algorithm>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/error.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/platform_error.h"

namespace kestrune {

namespace {

bool is_name_breaker(char32_t c) {
  switch (c) {
    case U'\\': case U'/': case U':': case U'*': case U'?': case U'"':
    case U'<': case U'>': case U'|': case U'\r': case U'\n': case U'\t':
      return true;
    default:
      return false;
  }
}

bool is_edge_trim(char32_t c) { return c == U' ' || c == U'.' || c == U'_'; }

// Stem and last extension of a file name the way the original splitter does it:
// leading dots belong to the stem, so ".hidden" has no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return {name, ""};
  // In "..a.png" the first other character is at 2 and the last dot at 3, so the stem is "..a"; in
  // "..a" the last dot is at 1, before that character, so there is no extension.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < first) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Whether anything (a file, a folder, even a dangling link) sits at `p`.
bool occupied(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself; following it would report a dangling link as absent.
  fs::file_status st = fs::symlink_status(p, ec);
  if (!ec) return st.type() != fs::file_type::not_found;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
  ErrorOptions options;
  if (ec == std::errc::permission_denied) options.kinds = kinds_of(Kind::permission_denied);
  options.cause = std::make_exception_ptr(std::system_error(ec, p.string()));
  throw Error(fmt::format("无法检查输出文件是否已存在：{}（{}）", p.string(), platform::os_error_text(ec)), std::move(options));
}

}  // namespace

std::string safe_name(std::string_view name, size_t max_len) {
  std::u32string out;
  bool in_run = false;
  for (char32_t c : text::to_u32(name)) {
    if (is_name_breaker(c)) {
      // A run covers replaced characters only: "a:/b" gives "a_b", but "a_/b" gives "a__b",
      // because a literal underscore ends the run.
      if (!in_run) out.push_back(U'_');
      in_run = true;
      continue;
    }
    in_run = false;
    out.push_back(c);
  }
  size_t begin = 0, end = out.size();
  while (begin < end && is_edge_trim(out[begin])) ++begin;
  while (end > begin && is_edge_trim(out[end - 1])) --end;
  std::u32string_view kept(out.data() + begin, end - begin);
  // The cut is made before converting back to UTF-8, so it cannot split a multi-byte character. A
  // max_len of 0 leaves nothing and also yields "product".
  if (kept.size() > max_len) kept = kept.substr(0, max_len);
  if (kept.empty()) return "product";
  return text::from_u32(kept);
}

std::string numbered_file_name(const std::string& file_name, unsigned long long number) {
  const auto [stem, ext] = split_extension(file_name);
  return fmt::format("{}_{}{}", stem, number, ext);
}

fs::path next_available_output_path(const fs::path& path, ReservedOutputPaths* reserved) {
  ReservedOutputPaths scratch;
  ReservedOutputPaths& taken = reserved ? *reserved : scratch;
  const std::string name = path.filename().string();
  const fs::path folder = path.parent_path();

  fs::path candidate = path;
  std::string key = text::lower(candidate.string());
  for (unsigned long long counter = 2; occupied(candidate) || taken.count(key); ++counter) {
    // Numbers are put on the original name, so a taken "a.png" leads to "a_2.png" and then
    // "a_3.png", not "a_2_3.png".
    candidate = folder / numbered_file_name(name, counter);
    key = text::lower(candidate.string());
  }
  // The key goes in last, so a throw from the disk test leaves the caller's set unchanged.
  taken.insert(key);
  return candidate;
}

OutputReservations& OutputReservations::process() {
  static OutputReservations holder;
  return holder;
}

namespace {

// Room for one more key before anything is reserved, so that taking the key
// cannot fail afterwards; growing by doubling keeps a large plan linear.
void make_room(std::vector<std::string>& keys) {
  if (keys.size() == keys.capacity()) keys.reserve(std::max<std::size_t>(16, keys.capacity() * 2));
}

}  // namespace

fs::path OutputReservations::Lease::reserve(const fs::path& wanted) {
  make_room(keys_);
  // One lock spans the choice and the count, so two leases cannot pick the same name.
  std::lock_guard<std::mutex> lock(holder_->mutex_);
  fs::path chosen = next_available_output_path(wanted, &holder_->names_);
  std::string key = text::lower(chosen.string());
  try {
    ++holder_->holders_[key];
  } catch (...) {
    // The name is already in the set here; without a count, no release would ever take it out
    // again.
    holder_->names_.erase(key);
    throw;
  }
  keys_.push_back(std::move(key));
  return chosen;
}

void OutputReservations::Lease::keep(const fs::path& path) {
  std::string key = text::lower(path.string());
  make_room(keys_);
  std::lock_guard<std::mutex> lock(holder_->mutex_);
  holder_->names_.insert(key);
  // The insert above does nothing if another lease holds the name; the count then reaches 2, and
  // the name stays reserved until both let go.
  ++holder_->holders_[key];
  keys_.push_back(std::move(key));
}

void OutputReservations::Lease::release() noexcept {
  if (keys_.empty()) return;
  std::lock_guard<std::mutex> lock(holder_->mutex_);
  for (const std::string& key : keys_) {
    auto it = holder_->holders_.find(key);
    if (it == holder_->holders_.end()) continue;
    // keys_ has one entry for each count taken, so a name kept twice by this lease is also given
    // back twice.
    if (--it->second == 0) {
      holder_->holders_.erase(it);
      holder_->names_.erase(key);
    }
  }
  keys_.clear();
}

bool OutputReservations::reserved(const fs::path& path) const {
  const std::string key = text::lower(path.string());
  std::lock_guard<std::mutex> lock(mutex_);
  return names_.count(key) > 0;
}

fs::path publish_no_replace(const fs::path& temporary, const fs::path& target,
                            OutputReservations::Lease* reservations) {
  fs::path candidate = target;
  for (;;) {
    try {
      if (platform::rename_no_replace(temporary, candidate)) return candidate;
    } catch (const platform::PlatformError& e) {
      ErrorOptions options;
      if (e.os_error() == EACCES || e.os_error() == EPERM || e.os_error() == EROFS)
        options.kinds = kinds_of(Kind::permission_denied);
      if (e.os_error() == ENOENT) options.kinds = kinds_of(Kind::file_not_found);
      options.cause = std::current_exception();
      throw Error(fmt::format("无法保存文件：{}（{}）", candidate.string(), platform::os_error_text(e.os_error())),
                  std::move(options));
    }
    // Starts from target again, not from the last candidate. With a lease, a name this run already
    // reserved counts as taken too, and each name chosen here stays held until the lease is
    // released, even if the next rename loses it.
    candidate = reservations ? reservations->reserve(target) : next_available_output_path(target);
  }
}

std::string normalize_size_text(std::string_view size_text) {
  std::string s = text::strip(size_text);
  s = text::replace_all(s, "X", "x");
  return text::replace_all(s, "\u00D7", "x");
}

// An exact match for std::string, which could otherwise convert equally well to string_view or to
// ojson.
std::string normalize_size_text(const std::string& size_text) {
  return normalize_size_text(std::string_view(size_text));
}

std::string normalize_size_text(const char* size_text) {
  return normalize_size_text(std::string_view(size_text ? size_text : ""));
}

std::string normalize_size_text(const ojson& size_value) {
  switch (size_value.type()) {
    case ojson::value_t::string:
      return normalize_size_text(size_value.get_ref<const std::string&>());
    case ojson::value_t::null:
      return "None";
    case ojson::value_t::boolean:
      return size_value.get<bool>() ? "True" : "False";
    default:
      return normalize_size_text(dumps(size_value));
  }
}

}  // namespace kestrune
