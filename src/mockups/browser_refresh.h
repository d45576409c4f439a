#pragma once
// The template browser's refresh without a display: what a refresh brings
// when the template service answers, is not configured or cannot be reached,
// and the words the page shows then. The service is needed only to list and
// download published templates; the templates whose files are on this
// computer (custom templates and installed packages) open without it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace kestrune::mockups {

// No `server.base_url` in runtime_api_config.json.
inline constexpr const char* STATUS_NO_SERVICE =
    "未配置模版服务：本机的定制模板和已下载的模版可直接打开，在线模版的列表和下载需要模版服务。";
// What a step that needs the service says when none is configured.
inline constexpr const char* NO_SERVICE_NEEDED =
    "需要模版服务，但尚未配置：请在程序旁的 runtime_api_config.json 中填写 server.base_url。";

enum class RefreshOutcome { fetched, no_service, failed };

struct RefreshResult {
  RefreshOutcome outcome = RefreshOutcome::failed;
  // The service's catalogue when fetched; otherwise the installed templates
  // of the catalogue last kept in the template folder.
  std::vector<ojson> items;
};

// One refresh, on a worker thread: `base` says whether a service is
// configured (its rejection MSG_NO_SERVICE: none), `fetch` asks it, and a
// fetched catalogue is kept in the template folder `root` for the times it
// cannot be asked. A template folder that cannot be had or written changes
// only what can be offered offline. Never throws.
RefreshResult refresh_catalog(const std::function<std::string()>& base,
                              const std::function<std::vector<ojson>()>& fetch,
                              const std::function<std::filesystem::path()>& root);

// The status line after a refresh that did not fetch.
const char* refresh_failure_status(RefreshOutcome outcome);

// The service's base address for the template host, "" when none is
// configured: a template on this computer runs without it.
std::string host_base_url(const std::function<std::string()>& base);

// Whether a failure is the rejection that no service is configured.
bool is_no_service(const std::exception_ptr& failure);

}  // namespace kestrune::mockups
