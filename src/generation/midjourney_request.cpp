/*
 * Keeps one process-wide MidjourneyFormats value behind a mutex. The setter replaces it whole and
 * the getter returns a copy made under the lock; before the first set that is a
 * default-constructed value.
 */
#include <mutex>
#include <utility>

#include "core/error.h"
#include "generation/openai_call.h"

namespace kestrune {

namespace {

struct MidjourneyRegistry {
  std::mutex lock;
  MidjourneyFormats formats;

  // The static local is initialised once even when several threads make the first call together.
  static MidjourneyRegistry& instance() {
    // Never destroyed: daemon threads may still ask while the process ends.
    static MidjourneyRegistry* r = new MidjourneyRegistry;
    return *r;
  }
};

}  // namespace

void set_midjourney_formats(MidjourneyFormats formats) {
  MidjourneyRegistry& r = MidjourneyRegistry::instance();
  std::lock_guard<std::mutex> guard(r.lock);
  r.formats = std::move(formats);
}

MidjourneyFormats midjourney_formats() {
  MidjourneyRegistry& r = MidjourneyRegistry::instance();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.formats;
}

std::string midjourney_relay_task(OpenAiCall&) { throw Error("请求格式尚未就绪"); }
std::string midjourney_sync_request(OpenAiCall&) { throw Error("请求格式尚未就绪"); }

}  // namespace kestrune
