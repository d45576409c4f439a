#pragma once
// The image client's side of pending result recovery (records/pending_recovery.h):
// for each journal a MultiProviderImageClient of its own, built from the
// journal's route values and run in recovery mode, so that it only reads the
// reply stored in the journal or fetches what the first submission created,
// and never submits again.
//
// Keys: the key of the journal's own credential key from the key store. Only
// when that is empty, and only when the active route names the same credential
// key, the built-in image key is taken instead; a key of another route is never
// sent. The client itself refuses a journal whose addresses are not of a route
// that names its credential key.
#include <functional>
#include <optional>
#include <string>

#include "generation/client/image_client_timing.h"
#include "records/pending_recovery.h"

namespace kestrune {

// The factory for PendingRecoveryHooks::client. `log` is the main window's log;
// `timing` replaces the clients' clock and pauses, the pause between save
// attempts included (tests).
RecoveryClientFactory image_recovery_clients(std::function<void(const std::string&)> log,
                                             std::optional<ImageClientTiming> timing = std::nullopt);

// The key a journal's result is fetched with, as described above; "" when there
// is none.
std::string recovery_api_key(const ojson& journal);

}  // namespace kestrune
