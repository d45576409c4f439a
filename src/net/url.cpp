#include "net/url.h"

#include <curl/curl.h>

#include <cstddef>
#include <memory>

#include "core/address_host.h"
#include "core/text.h"
#include "net/curl_url_handle.h"

namespace kestrune::net {

namespace {

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Core's host rules read addresses as the connection does from the moment
// this library is part of the program; filling the reader in loads nothing.
[[maybe_unused]] const bool url_host_reader_filled = (set_address_host_reader(&url_host), true);

}  // namespace

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  CurlUrl u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlOrigin origin;
  origin.scheme = ascii_lower(*scheme);
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  origin.host = ascii_lower(*host);
  if (origin.host.size() >= 2 && origin.host.front() == '[' && origin.host.back() == ']')
    origin.host = origin.host.substr(1, origin.host.size() - 2);
  if (port) {
    try {
      origin.port = std::stoi(*port);
    } catch (...) {
      return std::nullopt;
    }
  }
  return origin;
}

bool url_has_user_information(std::string_view url) {
  CurlUrl u(curl_url());
  if (!u) return false;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  return url_part(u.get(), CURLUPART_USER).has_value() || url_part(u.get(), CURLUPART_PASSWORD).has_value();
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool is_secure_or_loopback_url(std::string_view url) {
  auto origin = url_origin(url);
  if (!origin) return false;
  if (origin->scheme == "https") return true;
  return origin->scheme == "http" && is_loopback_host(origin->host);
}

std::optional<std::string> url_host(std::string_view url) {
  std::optional<UrlOrigin> origin = url_origin(text::strip(url));
  if (!origin) return std::nullopt;
  return std::move(origin->host);
}

std::string append_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return std::string(url);
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query.push_back('&');
    query += percent_encode(name);
    query.push_back('=');
    query += percent_encode(value);
  }
  // libcurl says where the query and the fragment are; the text is spliced
  // rather than set as a part, since libcurl lower-cases the hex of a query it
  // is given and would change the bytes sent. An address it cannot read is
  // refused before any request, whatever follows it.
  const std::string text(url);
  std::size_t fragment_at = text.size();
  bool has_query = false;
  CurlUrl u(curl_url());
  if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    has_query = url_part(u.get(), CURLUPART_QUERY).has_value();
    if (const auto fragment = url_part(u.get(), CURLUPART_FRAGMENT);
        fragment && fragment->size() < text.size() && text.ends_with("#" + *fragment))
      fragment_at = text.size() - fragment->size() - 1;
  }
  std::string out = text.substr(0, fragment_at);
  const bool separated = !out.empty() && (out.back() == '?' || (has_query && out.back() == '&'));
  if (!separated) out.push_back(has_query ? '&' : '?');
  out += query;
  out.append(text, fragment_at);
  return out;
}

std::string resolve_reference(std::string_view base, std::string_view reference) {
  const std::string ref(reference);
  CurlUrl u(curl_url());
  if (!u) return ref;
  const std::string base_text(base);
  const bool base_read = curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), 0) == CURLUE_OK;
  CURLUcode rc = CURLUE_MALFORMED_INPUT;
  // libcurl 7.88 drops the base's last segment and query for these two, where
  // the base itself (with the new fragment) is meant.
  if (ref.empty()) {
    if (base_read) rc = CURLUE_OK;
  } else if (ref.front() == '#') {
    if (base_read) rc = curl_url_set(u.get(), CURLUPART_FRAGMENT, ref.c_str() + 1, 0);
  } else {
    rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0);
  }
  if (rc != CURLUE_OK) return ref;
  return url_part(u.get(), CURLUPART_URL).value_or(ref);
}

}  // namespace kestrune::net
