#pragma once
// The route record of an image client as a recovery record read back from disk
// is checked against (checked_recovery_record): the client's route record, and
// the client's base address where the record names none.
#include "core/json_text.h"

namespace kestrune {

class MultiProviderImageClient;

ojson client_recovery_route(const MultiProviderImageClient& client);

}  // namespace kestrune
