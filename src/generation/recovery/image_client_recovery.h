#pragma once
// What a recovery record may steer. A record read back from disk (a resume
// record or a journal) names the addresses and the credential of a task's first
// submission; the client fetches that task's result with them, so they are
// checked before a key goes anywhere:
// - a pointer record ({"recovery_file": ...}) is resolved to its journal, by
//   the journal's id, inside the per-user recovery folder only;
// - its create_url and base_url are used only when their host belongs to a
//   route of the active runtime configuration (or to the client's own route),
//   over https or to exact loopback;
// - its credential key is used only with the hosts of a route that names that
//   key, so a key is never sent to another route's host.
#include "core/json_text.h"

namespace kestrune {

// The record with a pointer resolved; throws a Chinese failure that forbids a
// new submission when the record breaks a rule above or its journal cannot be
// used. `client_route` is the route record of the client that will use it.
ojson checked_recovery_record(const ojson& record, const ojson& client_route);

}  // namespace kestrune
