/*
 * Masks secrets in two independent ways. Addresses are cut at "&" and judged by parameter name, so
 * the value itself need not be known. Other texts are searched for known key values: secret_keys
 * collects and orders them, and mask_keys or mask_keys_in_place replaces them. The order of that
 * list matters, because the keys are applied one after another to the same text.
 */
#include "core/url_mask.h"

#include <string.h>

#include <algorithm>

#include "core/text.h"
#include "platform/keystore.h"

namespace kestrune {

namespace {

bool secret_name(std::string_view name) {
  const std::string low = text::lower(name);
  return low == "key" || low == "api_key" || low == "token";
}

constexpr std::string_view kMasked = "***";

}  // namespace

std::string mask_url_secrets(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const size_t fragment = url.find('#', query);
  const size_t end = fragment == std::string_view::npos ? url.size() : fragment;

  std::string out(url.substr(0, query + 1));
  size_t start = query + 1;
  // "<=" lets an empty last parameter through, as in "?a=1&", where start equals end; the break
  // below ends the loop. "?key=abc&n=2#f" becomes "?key=***&n=2#f". A parameter without "=" is
  // copied as it stands.
  while (start <= end) {
    size_t amp = url.find('&', start);
    if (amp == std::string_view::npos || amp > end) amp = end;
    const std::string_view param = url.substr(start, amp - start);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && secret_name(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out += kMasked;
    } else {
      out.append(param);
    }
    if (amp == end) break;
    out += '&';
    start = amp + 1;
  }
  // `end` is the position of the "#" or the end of the address, so this adds the fragment or
  // nothing.
  out.append(url.substr(end));
  return out;
}

std::vector<std::string> secret_keys(const std::vector<std::string>& held) {
  std::vector<std::string> keys;
  auto add = [&keys](const std::string& key) {
    if (key.size() >= MIN_MASKED_KEY_LENGTH && std::find(keys.begin(), keys.end(), key) == keys.end())
      keys.push_back(key);
  };
  for (const std::string& key : held) add(key);
  for (const auto& [name, value] : platform::KeyStore::instance().snapshot()) {
    if (platform::KeyStore::is_key_variable(name)) add(value);
  }
  // A key that holds another is masked whole before the shorter one is looked for.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return keys;
}

bool mask_keys_in_place(std::string& text, const std::vector<std::string>& keys) {
  bool masked = false;
  // Each pass works on the result of the one before. With "abcdefgh12" ahead of "abcdefgh", the
  // text "abcdefgh12" becomes "***"; the other way round it would become "***12" and show the
  // tail.
  for (const std::string& key : keys) {
    if (key.empty() || key.size() > text.size()) continue;
    // glibc's memmem skips by pairs of bytes: on a reply of megabytes of
    // base64 several times quicker than a Horspool search for the short keys,
    // whose last character is common in such text.
    auto find = [&](std::size_t from) {
      const void* hit = ::memmem(text.data() + from, text.size() - from, key.data(), key.size());
      return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string::npos;
    };
    std::size_t hit = find(0);
    if (hit == std::string::npos) continue;
    // Allocated only after a first hit, so a key that does not occur costs one search and no copy.
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (hit != std::string::npos) {
      out.append(text, from, hit - from);
      out += kMasked;
      from = hit + key.size();
      hit = find(from);
    }
    out.append(text, from);
    // `find` reads `text` by reference, so the text is replaced only once the search for this key
    // is over.
    text = std::move(out);
    masked = true;
  }
  return masked;
}

std::string mask_keys(std::string_view text, const std::vector<std::string>& keys) {
  std::string out(text);
  mask_keys_in_place(out, keys);
  return out;
}

}  // namespace kestrune
