/*
 * Fetches the published templates and falls back to the installed ones when no service is set up
 * or the fetch fails. refresh_catalog tries the base address first, then fetches, and keeps a good
 * answer under the template root for offline use. is_no_service tells a missing service from other
 * failures, and the address checks build on it.
 */
#include "mockups/browser_refresh.h"

#include <string_view>

#include "mockup_core/installed_catalog.h"
#include "mockup_core/mockup_client.h"
#include "mockups/browser_rules.h"

namespace kestrune::mockups {

namespace {

// The address is asked for just to see whether it throws; a failure of another kind gives false
// and the fetch goes ahead.
bool no_service_configured(const std::function<std::string()>& base) {
  try {
    base();
    return false;
  } catch (...) {
    return is_no_service(std::current_exception());
  }
}

std::vector<ojson> offline_items(const std::function<std::filesystem::path()>& root) {
  try {
    return installed_templates(root());
  } catch (...) {
    return {};
  }
}

}  // namespace

bool is_no_service(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TemplateRejection& rejection) {
    // string_view makes this compare the text and not the pointers.
    return std::string_view(rejection.message()) == MSG_NO_SERVICE;
  } catch (...) {
    return false;
  }
}

RefreshResult refresh_catalog(const std::function<std::string()>& base,
                              const std::function<std::vector<ojson>()>& fetch,
                              const std::function<std::filesystem::path()>& root) {
  RefreshResult result;
  if (no_service_configured(base)) {
    result.outcome = RefreshOutcome::no_service;
    result.items = offline_items(root);
    return result;
  }
  try {
    result.items = fetch();
    result.outcome = RefreshOutcome::fetched;
  } catch (...) {
    // Any failure reads the same to the user.
    result.outcome = RefreshOutcome::failed;
    result.items = offline_items(root);
    return result;
  }
  try {
    keep_published_catalog(root(), result.items);
  } catch (...) {
    // Only the offline offer misses this answer.
  }
  return result;
}

const char* refresh_failure_status(RefreshOutcome outcome) {
  return outcome == RefreshOutcome::no_service ? STATUS_NO_SERVICE : STATUS_REFRESH_FAILED;
}

// An empty address stands for no service; other failures go on to the caller.
std::string host_base_url(const std::function<std::string()>& base) {
  try {
    return base();
  } catch (...) {
    if (is_no_service(std::current_exception())) return {};
    throw;
  }
}

}  // namespace kestrune::mockups
