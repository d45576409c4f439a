#pragma once
// The video prompt writer: with the framework option of a video run on, the
// built-in chat model writes the final prompt of one video task from the
// chosen framework (video_prompt_templates.h), the run's parameters and the
// product's reference photos (each an image address the chat model reads: a
// data URI or a public link, in "low" detail), in one chat-completions
// request (builtin_chat.h). The video run shows the photos inline, before any
// of them is published.
//
// The request is sent once and never repeated. A failure is logged once, is
// followed by a 3 s pause unless it is one that waiting cannot mend (a missing
// model or channel, a refused key), and ends the call.
//
// Blocking: up to 20 s to connect, 300 s of silence while reading, and the
// pause; the video worker's thread only.
#include <string>
#include <vector>

#include "core/json_text.h"
#include "generation/video/video_task_client.h"

namespace kestrune {

// The writer's instruction for a task with `reference_count` reference links:
// the framework named by `video`'s prompt_template (the first framework's
// text for a name the table does not hold), the product label, the model and
// its parameters, the prompt length rule, the user's supplement, the rule for
// spoken lines and the reference relations.
std::string seedance_prompt_instruction(const std::string& prefix, std::size_t reference_count, const ojson& video,
                                        const std::string& extra_instruction);

// The message content: the instruction, then a label and a "low"-detail image
// part per reference link, then the analysis boards after their own label.
ojson seedance_prompt_content(const std::string& instruction, const std::vector<std::string>& video_uris,
                              const std::vector<std::string>& analysis_boards);

// The prompt the chat model wrote, trimmed and never empty. `video` is the
// run's video settings record; `emit` gets the usage line or the failure
// line. Throws kestrune::Error "GPT-5.6写词失败：…" when the request or its
// reply fails.
std::string write_seedance_prompt(const std::string& prefix, const std::vector<std::string>& video_uris,
                                  const std::vector<std::string>& analysis_boards, const ojson& video,
                                  const std::string& extra_instruction, const VideoEmit& emit);

// The review-friendly rewrite of a video prompt that a provider's content
// review refused: level 1 (or less) softens the wording, any higher level
// rewrites to an everyday positive product display. Keeps the shot count,
// timing and "@image" numbering. Never throws for the request: on any failure
// it says so through `emit` and gives back `prompt` unchanged.
std::string review_rewrite_instruction(const std::string& prompt, const ojson& video, long long level);
std::string rewrite_seedance_prompt_for_review(const std::string& prompt, const ojson& video, long long level,
                                               const VideoEmit& emit);

}  // namespace kestrune
