#include "core/url_mask.h"

#include "core/text.h"

namespace kestrune {

namespace {

bool secret_name(std::string_view name) {
  const std::string low = text::lower(name);
  return low == "key" || low == "api_key" || low == "token";
}

}  // namespace

std::string mask_url_secrets(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const size_t fragment = url.find('#', query);
  const size_t end = fragment == std::string_view::npos ? url.size() : fragment;

  std::string out(url.substr(0, query + 1));
  size_t start = query + 1;
  while (start <= end) {
    size_t amp = url.find('&', start);
    if (amp == std::string_view::npos || amp > end) amp = end;
    const std::string_view param = url.substr(start, amp - start);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && secret_name(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(param);
    }
    if (amp == end) break;
    out += '&';
    start = amp + 1;
  }
  out.append(url.substr(end));
  return out;
}

}  // namespace kestrune
