#pragma once
// The nesting bound of the reply readers. Provider replies are a few levels
// deep; one nested far deeper is not a reply worth searching, and walking it
// would only put the worker's stack at risk.
#include "core/error.h"

namespace kestrune {

// Objects and arrays below this many levels are not searched.
inline constexpr int REPLY_NESTING_LIMIT = 128;

// A reply nested deeper than REPLY_NESTING_LIMIT: unreadable, whoever asks
// again. "接口返回的数据层级过深（超过128层），无法读取结果".
KESTRUNE_ERROR_CLASS(ReplyNestingTooDeep, Error);

}  // namespace kestrune
