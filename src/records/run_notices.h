#pragma once
// The sentences that tell the seller where a run stands when it cannot end
// the ordinary way: a close that waits for paid replies, results kept after
// a save that the disk refused, records that can or cannot be fetched later.
// Kept together so that one wording serves every place that says the same.
// Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::run_notices {

// The task page's status while closing waits for the requests already sent.
std::string closing_status(std::size_t on_wire);
// The same while a stop waits for them: the run has not ended yet.
std::string stopping_status(std::size_t on_wire);

// What to do about results that were paid for and kept whole, but that the
// output folder refused; empty for none. One sentence for the end line and
// the log.
std::string kept_results_advice(std::size_t kept);

// The advice of "继续取回旧结果" beside a count of unconfirmed tasks, only when
// some of them hold a record it can fetch.
std::string fetchable_advice(std::size_t fetchable);

// Of `unresolved` tasks sent without a confirmed result, those beyond the
// `fetchable` ones: that nothing of them can be fetched. Empty when all can.
std::string unfetchable_words(std::size_t unresolved, std::size_t fetchable);

// A resumed batch's words on its `unresolved` tasks: the `fetchable` ones
// are fetched by this run, never sent again; the list of unfinished photos
// is named only when the batch wrote one (`listed`).
std::string resumed_unresolved_words(std::size_t unresolved, std::size_t fetchable, bool listed);

}  // namespace kestrune::run_notices
