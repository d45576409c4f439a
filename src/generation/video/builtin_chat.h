#pragma once
// One exchange with the built-in chat model: the video prompt writer and the
// review-friendly rewrite each send one chat-completions request and read the
// reply the same way.
//
// The endpoint is the `chat_url` setting of the built-in service values (the
// relay's "/v1/chat/completions" unless the runtime configuration names
// another), the key the built-in chat key. The key goes only to that
// address's origin over https (or exact loopback), the POST follows no
// redirect, the reply body is capped at the JSON limit, and any key the reply
// echoes is masked before the reply is read, so no failure text or log line
// can carry it.
//
// Blocking: a call blocks its thread for the whole exchange; worker threads only.
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"
#include "generation/client/image_client_timing.h"
#include "net/http.h"

namespace kestrune {

// The time-outs of the two chat requests and the pause after a failed writer
// attempt. Runs keep the defaults; tests shorten the time-outs and put in a
// pause that does not sleep.
struct BuiltinChatTiming {
  net::Timeouts writer{20, 300};
  net::Timeouts review{20, 180};
  ClientPause pause;  // unset: interruptible_pause

  void wait(ClientClock::duration length) const;
};

// The timing every call reads when it starts. Thread-safe.
BuiltinChatTiming builtin_chat_timing();
void set_builtin_chat_timing(BuiltinChatTiming timing);

// What tells one chat request's failures apart.
struct BuiltinChatCall {
  // Opens the failure of a status of 400 or above: label + " HTTP " + status +
  // ": " + the body as one line.
  std::string_view status_label;
  // Names the request in the failure of a body that is empty or not JSON.
  std::string_view parse_context;
  net::Timeouts timeouts;
};

// Where one chat request goes, with which key and for which model.
struct ChatTarget {
  std::string url;
  std::string key;  // held in memory only
  std::string model;
};

// POSTs {"model": target.model, "messages": messages} once to target.url and
// gives back the reply's JSON, every key masked. The key goes only to the
// address's own origin, over https or to exact loopback. Throws
// kestrune::Error on a transport failure, a refused destination, a status of
// 400 or above and a body that is empty or not JSON.
ojson post_chat(const ChatTarget& target, const ojson& messages, const BuiltinChatCall& call);

// post_chat to the built-in chat endpoint with the built-in key and
// BUILTIN_PROMPT_MODEL.
ojson post_builtin_chat(const ojson& messages, const BuiltinChatCall& call);

// The one user message of a vision request: `text`, then the JPEG as a
// base64 data URL read in detail "high".
ojson vision_message(const std::string& text, std::string_view jpeg);

// The text of the reply's first choice: its message's `content`, a list of
// parts read as the `text` of each object part joined by line feeds; null,
// missing or empty content, a reply without choices or of another shape give
// the empty text. Trimmed of surrounding white space.
std::string chat_reply_text(const ojson& reply);

// The reply's token counts (input, output) as texts: `usage`'s prompt_tokens,
// else input_tokens; completion_tokens, else output_tokens; "-" when neither
// is there or `usage` is not an object.
std::pair<std::string, std::string> chat_usage_counts(const ojson& reply);

// The failure as one line of at most 1200 characters, every key masked.
std::string chat_failure_line(const std::exception_ptr& failure);
// The failure's part of a seller's line, worded, every key masked: for a
// refusal from outside, "<explanation>；服务返回：<reason>（错误代码：<code>）";
// else chat_failure_line, worded.
std::string chat_failure_words(const std::exception_ptr& failure);

}  // namespace kestrune
