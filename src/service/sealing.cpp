/*
 * Seals and opens cache bytes through the platform layer, reporting failure as Error in both
 * directions.
 */
#include "service/sealing.h"

#include "core/error.h"
#include "platform/seal.h"

namespace kestrune::service {

namespace {

// Sealing and opening must pass identical text here: it is authenticated with the data, so any
// change makes existing caches unreadable.
std::string associated() { return std::string(SEAL_DESCRIPTION) + "\n" + std::string(SEAL_ENTROPY); }

}  // namespace

std::string dpapi_protect(std::string_view data) {
  try {
    return platform::seal(data, associated());
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string("本机加密失败：") + e.what());
  }
}

std::string dpapi_unprotect(std::string_view data) {
  auto plain = platform::unseal(data, associated());
  if (!plain) throw Error("本机加密数据无法解开：数据已损坏，或不属于当前用户。");
  return std::move(*plain);
}

}  // namespace kestrune::service
