/*
 * Builds the text and message parts of two chat requests, one that writes a video prompt and one
 * that rewords it, and takes the new prompt from the reply. write_seedance_prompt passes the
 * number of photo links to the instruction, so that the @image names in the text match the labels
 * seedance_prompt_content puts before the pictures. Both requests go through post_builtin_chat,
 * and an empty reply text counts as a failure in both. They part on failure: the writer ends in an
 * Error, while the rewrite gives back the prompt it received.
 */
#include "generation/video/video_prompt_writer.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <string_view>

#include "core/error.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/video_models.h"
#include "generation/client/provider_errors.h"
#include "generation/video/builtin_chat.h"
#include "generation/video/video_prompt_templates.h"
#include "records/client_messages.h"

namespace kestrune {

namespace {

// Used when the record's model is unset or empty. It is written into the instruction and decides
// the parameter line and the length rule; it does not choose the chat model.
constexpr std::string_view kDefaultVideoModel = "seedance-2.0-fast";

// Starts with "。" because it is appended straight after the reference names and ends their
// sentence.
constexpr std::string_view kClosing =
    "。@image1固定为唯一主产品和外观依据；其余图片只补充细节、人物、配件或场景，参考板中的多个小画面不能当成多个主产品。\n"
    "\n"
    "硬性要求：\n"
    "1. 整条提示词使用中文，保留所选模板需要的完整创意、节奏和镜头数量；镜头数量按模板与实际时长合理安排，不做固定上限。\n"
    "2. 对白或旁白数量按模板需要安排且保持自然；不要求Seedance生成字幕、可读品牌文字或画面文字。\n"
    "3. 产品款式、颜色、材质、结构和印花以@image1为准；不要重复罗列外观，也不要堆砌“不得”条款。\n"
    "4. 不虚构参考图无法证明的功能；包含开场钩子、运镜、动作、光线、声音和模板需要的CTA。\n"
    "5. 只返回最终提示词，不要分析、标题、表格、解释或备选方案。";

// The instruction counts only the photo links, so a number given to a board would match none of
// the names it lists.
constexpr std::string_view kBoardsLabel =
    "以下是同一批补充图片的高清分析板，只用于识别细节；写词时不得给它们增加新的@image编号：";

// Failures that no pause mends: the model or its channel is missing, or the
// key was refused.
constexpr std::array<std::string_view, 6> kFatalMarkers = {
    "model_not_found", "no available channel", "invalid token", "unauthorized", "http 401", "http 403",
};

// The member as the record stores it: `fallback` when absent, else its text form.
std::string stored_text(const ojson& video, std::string_view key, std::string_view fallback) {
  // Only an absent member brings the fallback. A stored empty text stays empty here, unlike in
  // set_text.
  const ojson* value = settings_value(video, key);
  return value ? json_text_form(*value) : std::string(fallback);
}

// The member when set (not null, false, zero or empty), else `fallback`.
std::string set_text(const ojson& video, std::string_view key, std::string_view fallback) {
  const ojson* value = settings_value(video, key);
  std::string out = value ? json_text_or_empty(*value) : std::string();
  return out.empty() ? std::string(fallback) : out;
}

// An absent member and an unknown label both end at "English", the first through the fallback and
// the second through the table lookup. "Español" gives "Spanish".
std::string target_language(const ojson& video) {
  return std::string(video_language_name(stored_text(video, "language", DEFAULT_VIDEO_LANGUAGE)));
}

ojson text_part(std::string text) { return ojson{{"type", "text"}, {"text", std::move(text)}}; }

ojson image_part(const std::string& url) {
  return ojson{{"type", "image_url"}, {"image_url", ojson{{"url", url}, {"detail", "low"}}}};
}

// `content` is either a list of parts (the writer) or one plain text (the rewrite). The explicit
// array keeps the single message inside a list.
ojson user_message(ojson content) { return ojson::array({ojson{{"role", "user"}, {"content", std::move(content)}}}); }

std::string call_writer(const std::string& instruction, const std::vector<std::string>& video_uris,
                        const std::vector<std::string>& analysis_boards, const BuiltinChatTiming& timing,
                        const VideoEmit& emit) {
  const ojson reply = post_builtin_chat(user_message(seedance_prompt_content(instruction, video_uris, analysis_boards)),
                                        {"写词接口", "GPT-5.6视频写词", timing.writer});
  std::string prompt = chat_reply_text(reply);
  // Thrown inside the caller's try, so an empty reply is logged and wrapped like a failed request.
  if (prompt.empty()) throw Error("写词接口没有返回有效内容：" + short_api_error(reply));
  const auto [input, output] = chat_usage_counts(reply);
  if (emit) emit(own_line(fmt::format("GPT-5.6写词完成：输入Token {}，输出Token {}。", input, output)));
  return prompt;
}

}  // namespace

std::string seedance_prompt_instruction(const std::string& prefix, std::size_t reference_count, const ojson& video,
                                        const std::string& extra_instruction) {
  // The stored name goes into the instruction even when the table does not hold it; only the
  // framework text falls back to the first entry.
  const std::string template_name = set_text(video, "prompt_template", default_video_prompt_template());
  const std::string_view template_text =
      video_prompt_template_text(template_name).value_or(VIDEO_PROMPT_TEMPLATES.front().second);

  // Decided by the name's prefix. A wordless framework leaves the language out altogether, since
  // naming one would ask for speech.
  const std::string language_rule =
      is_wordless_video_template(template_name)
          ? std::string("本模板保持零对白、零旁白，不让模型直接生成字幕。")
          : "视频人物对白、画外音和旁白使用" + target_language(video) + "；不要让视频模型直接生成字幕。";

  // A count of 3 gives "@image1、@image2、@image3"; a count of 0 leaves the text empty and is
  // replaced below.
  std::string reference_names;
  for (std::size_t i = 1; i <= reference_count; ++i) {
    if (i > 1) reference_names += "、";
    reference_names += fmt::format("@image{}", i);
  }
  if (reference_names.empty()) reference_names = "无参考图";

  // Trimmed before use, because both model tests below and the instruction take this same text.
  const std::string current_model = text::strip(set_text(video, "model", kDefaultVideoModel));
  const std::string aspect = stored_text(video, "aspect_ratio", "16:9");
  // A model that passes the test gets only its aspect ratio listed. For the others, a record with
  // none of these members gives "参数：8秒，16:9，480p，原生音频固定开启。".
  const std::string parameter_text =
      is_omni_v2v_model(current_model)
          ? "参数：" + aspect + "；该模型不提交时长、清晰度或音频字段。"
          : "参数：" + stored_text(video, "duration", "8") + "秒，" + aspect + "，" +
                stored_text(video, "resolution", "480p") + "，原生音频固定开启。";
  // The limit acts through its wording in the instruction: 1200 characters for the models of this
  // test, 5000 for the rest.
  const std::string_view prompt_limit_rule = is_sd5_video_model(current_model)
                                                 ? "当前为SD5线路，最终提示词必须不超过1200字符。"
                                                 : "最终提示词不得超过5000字符。";

  // A supplement of spaces alone counts as none.
  std::string supplement = text::strip(extra_instruction);
  if (supplement.empty()) supplement = "无";

  // The pieces follow each other with nothing in between.
  return "请根据参考图和所选模板，写一条可直接提交当前视频生成模型的爆款短视频提示词。\n产品编号：" + prefix + "；模板：" +
         template_name + "；模板要求：" + std::string(template_text) + "\n模型：" + current_model + "。" + parameter_text +
         std::string(prompt_limit_rule) + "\n用户补充：" + supplement + "。语言：" + language_rule + "\n参考关系：" +
         reference_names + std::string(kClosing);
}

ojson seedance_prompt_content(const std::string& instruction, const std::vector<std::string>& video_uris,
                              const std::vector<std::string>& analysis_boards) {
  // Two photos and one board give seven parts: the instruction, two label and picture pairs, the
  // boards' label and the board.
  ojson content = ojson::array({text_part(instruction)});
  for (std::size_t i = 0; i < video_uris.size(); ++i) {
    // The label stands directly before its picture and counts from 1, which ties the picture to
    // the name in the instruction. Changing the order of `video_uris` changes what each @image
    // means.
    content.push_back(text_part(fmt::format("Seedance视频参考图@image{}：", i + 1)));
    content.push_back(image_part(video_uris[i]));
  }
  // The label announces pictures, so it is left out when there are none to follow.
  if (!analysis_boards.empty()) {
    content.push_back(text_part(std::string(kBoardsLabel)));
    for (const std::string& board : analysis_boards) content.push_back(image_part(board));
  }
  return content;
}

std::string write_seedance_prompt(const std::string& prefix, const std::vector<std::string>& video_uris,
                                  const std::vector<std::string>& analysis_boards, const ojson& video,
                                  const std::string& extra_instruction, const VideoEmit& emit) {
  // The count must come from the same list that call_writer sends, or the text would name photos
  // that are not there.
  const std::string instruction = seedance_prompt_instruction(prefix, video_uris.size(), video, extra_instruction);
  const BuiltinChatTiming timing = builtin_chat_timing();
  // One attempt only: a written prompt may already have been paid for. The
  // line still counts it "of 3", as the log has always read.
  constexpr int attempt = 1;
  // Also decides the pause below: with 1 < 3, a failure that is not fatal waits 3 × 1 = 3 seconds.
  constexpr int attempts = 3;
  std::exception_ptr last_error;
  try {
    return call_writer(instruction, video_uris, analysis_boards, timing, emit);
  } catch (...) {
    // Kept so that the log line, the marker test and the cause of the final Error all speak of the
    // same failure.
    last_error = std::current_exception();
  }
  const std::string line = chat_failure_line(last_error);
  if (emit)
    emit(SellerLine(fmt::format("GPT-5.6写词第 {}/{} 次失败：", attempt, attempts)).own(chat_failure_words(last_error)).str());
  // The markers are lower case, so the text is lowered first: "HTTP 401" then matches "http 401"
  // and skips the pause.
  const std::string fatal_text = text::lower(failure_text(last_error));
  bool fatal = false;
  for (std::string_view marker : kFatalMarkers) fatal = fatal || fatal_text.find(marker) != std::string::npos;
  // The pause only delays the Error below; no second request follows it.
  if (!fatal && attempt < attempts) timing.wait(std::chrono::seconds(3 * attempt));
  ErrorOptions options;
  options.cause = last_error;
  throw Error("GPT-5.6写词失败：" + line, std::move(options));
}

std::string review_rewrite_instruction(const std::string& prompt, const ojson& video, long long level) {
  // Both rule sets name the language for spoken lines, whichever framework the prompt came from.
  const std::string language = target_language(video);
  std::vector<std::string> rules;
  // Zero and negative levels take the first set; 2 and everything above share the second.
  if (level <= 1) {
    rules = {
        "保持原提示词的完整复杂度、镜头数量、时间结构和模板创意，不要缩短成简版。仅做审核友好改写：",
        "1. 把“不要购买、危险、警告、副作用、威胁、伤害”等可能被误解的负面或危险表达，改成轻松、正向、幽默但仍有反差的商业表达。",
        "2. 删除医疗、安全、绝对化功效和无法由参考图证明的断言；不要求生成字幕、可读品牌文字或购买页面。",
        "3. 真人参考图只用于成年演员的发型、服装和整体气质，不要求复刻真实身份或精确脸部身份。",
        "4. 保留对白，对白使用" + language + "，但措辞必须友好、自然、无攻击性。",
    };
  } else {
    rules = {
        "这是第二级审核友好改写。保持原模板的镜头数量、完整画面细节、运镜和节奏，不压缩创意，同时进一步降低语义冲突：",
        "1. 全部改为正向、日常、无危险暗示的产品展示，不出现“不要买、警告、危险、副作用、让人无法离开”等表达。",
        "2. 不复刻任何真实人物身份；@image2及后续人物图只作为成年虚构演员的造型气质参考。",
        "3. 不声称具体效果，不让演员按下参考图无法确认存在的按键，不添加参考图没有的功能、配件或人物。",
        "4. 不生成字幕、文字、品牌拼写和购买页面；对白使用" + language + "，只保留简短、正向的日常口播。",
        "5. 保留@image编号及模板镜头结构，不新增编号。",
    };
  }
  // The first rule entry is an unnumbered lead-in, so joining by line breaks gives a heading with
  // its list. The prompt comes last and unaltered, under its own heading.
  return "请把下面的Seedance 2.0视频提示词改写为更容易通过视频生成审核的版本。\n全文仍使用中文。" +
         text::join(rules, "\n") + "\n只输出改写后的最终提示词，不要解释审核规则，不要标题或备选方案。\n\n原提示词：\n" +
         prompt;
}

std::string rewrite_seedance_prompt_for_review(const std::string& prompt, const ojson& video, long long level,
                                               const VideoEmit& emit) {
  // Built outside the try: only the request and the handling of its reply fall back to the old
  // prompt.
  const std::string instruction = review_rewrite_instruction(prompt, video, level);
  const BuiltinChatTiming timing = builtin_chat_timing();
  try {
    const ojson reply =
        post_builtin_chat(user_message(instruction), {"审核友好改写接口", "GPT-5.6审核友好改写", timing.review});
    std::string rewritten = chat_reply_text(reply);
    // Caught just below, so an empty rewrite takes the same path as a failed request.
    if (rewritten.empty()) throw Error("审核友好改写接口没有返回有效内容");
    const auto [input, output] = chat_usage_counts(reply);
    if (emit) emit(own_line(fmt::format("第{}级审核友好改写完成：输入Token {}，输出Token {}。", level, input, output)));
    return rewritten;
  } catch (...) {
    if (emit)
      emit(SellerLine("审核友好改写失败，将使用当前提示词重试：").own(chat_failure_words(std::current_exception())).str());
  }
  // Reached only after a failure, since a successful rewrite returns inside the try.
  return prompt;
}

}  // namespace kestrune
