/*
 * Checks and adjusts a provider request before handing it to the general HTTP client. Both Session
 * calls go through `prepared`, which runs the credential check first and then overwrites three
 * transport fields, so a refusal throws before net::send or net::download_to_file is reached.
 */
#include "net/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/url_mask.h"

namespace kestrune::net {

bool credential_destination_allowed(std::string_view url, const std::vector<UrlOrigin>& owners) {
  // Tested before the empty-list shortcut, so plain http to a remote host is refused even when no
  // owners are named.
  if (!is_secure_or_loopback_url(url)) return false;
  if (owners.empty()) return true;
  const auto origin = url_origin(url);
  // With an owner on https port 443, the same host on port 8443 does not match.
  return origin && std::find(owners.begin(), owners.end(), *origin) != owners.end();
}

std::vector<UrlOrigin> origins_of(const std::vector<std::string>& urls) {
  std::vector<UrlOrigin> out;
  for (const std::string& url : urls) {
    auto origin = url_origin(url);
    // url_origin fills in the default port, so an https address with an explicit 443 and one
    // without it give a single entry.
    if (origin && std::find(out.begin(), out.end(), *origin) == out.end()) out.push_back(std::move(*origin));
  }
  return out;
}

void check_credential_destination(const Request& request, const std::vector<UrlOrigin>& owners) {
  const bool carries_key = std::any_of(request.headers.begin(), request.headers.end(),
                                       [](const auto& header) { return is_credential_header(header.first); });
  if (!carries_key) return;
  // An address without an origin fails in send() with its own invalid-address
  // failure; nothing can leave for it either way.
  if (!url_origin(request.url)) return;
  if (credential_destination_allowed(request.url, owners)) return;
  // Both reasons can hold at once; the transport one then chooses the message.
  const bool insecure = !is_secure_or_loopback_url(request.url);
  throw CredentialRefused(
      fmt::format("已拒绝发送请求：{}。地址：{}", insecure ? "密钥只能通过 HTTPS 发送" : "密钥只能发送到所属线路的地址",
                  mask_url_secrets(request.url)),
      {.kinds = Kind::http | Kind::invalid_url, .code = std::string(CREDENTIAL_REFUSED_CODE)});
}

Request Session::prepared(Request request) const {
  check_credential_destination(request, owners_);
  request.trust_env = false;
  request.fresh_connection = true;
  request.forbid_reuse = true;
  return request;
}

Response Session::send(Request request) const { return net::send(prepared(std::move(request))); }

Response Session::download_to_file(Request request, const std::filesystem::path& target) const {
  return net::download_to_file(prepared(std::move(request)), target);
}

}  // namespace kestrune::net
