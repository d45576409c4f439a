#pragma once
// libcurl's parsed URL, owned.
#include <curl/curl.h>

#include <memory>

namespace kestrune::net {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

}  // namespace kestrune::net
