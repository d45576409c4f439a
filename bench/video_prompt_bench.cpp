// Size and assembly time of the video prompt writer's instruction and request
// body, for every framework: a framework edit that bloats what each video task
// sends to the chat model shows here.
//
//   build/test/bench/video_prompt_bench [rounds]
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "core/json_text.h"
#include "generation/video/video_prompt_templates.h"
#include "generation/video/video_prompt_writer.h"

namespace kestrune::bench::video_prompt_bench {

using namespace kestrune;
using kestrune::bench::Clock;

int video_prompt_bench_main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  // The heaviest task a run makes: nine reference links, a long supplement.
  std::vector<std::string> links;
  for (int i = 1; i <= 9; ++i) links.push_back(fmt::format("https://iili.io/ReferencePhoto{:02}.jpg", i));
  const std::string supplement(300, 'x');

  std::size_t longest = 0;
  std::string longest_name;
  std::size_t longest_body = 0;
  for (const auto& [name, text] : VIDEO_PROMPT_TEMPLATES) {
    ojson video{{"model", "seedance-2.0-fast"}, {"prompt_template", std::string(name)}, {"language", "English"}};
    const std::string instruction = seedance_prompt_instruction("SKU-0001-红色", links.size(), video, supplement);
    const ojson body{{"model", "gpt-5.6-sol"},
                     {"messages", ojson::array({{{"role", "user"},
                                                 {"content", seedance_prompt_content(instruction, links, {})}}})}};
    // As sent: one line, non-ASCII escaped.
    const std::size_t body_bytes = body.dump(-1, ' ', true).size();
    if (instruction.size() > longest) {
      longest = instruction.size();
      longest_name = std::string(name);
      longest_body = body_bytes;
    }
  }

  ojson video{{"model", "seedance-2.0-fast"}, {"prompt_template", longest_name}, {"language", "English"}};
  std::vector<double> instruction_us;
  std::vector<double> request_us;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto a = Clock::now();
    const std::string instruction = seedance_prompt_instruction("SKU-0001-红色", links.size(), video, supplement);
    const auto b = Clock::now();
    const ojson content = seedance_prompt_content(instruction, links, {});
    const std::string sent = content.dump(-1, ' ', true);
    const auto c = Clock::now();
    sink += instruction.size() + sent.size();
    instruction_us.push_back(bench::ms(a, b) * 1000);
    request_us.push_back(bench::ms(a, c) * 1000);
  }
  fmt::print("longest instruction: {} bytes ({})\n", longest, longest_name);
  fmt::print("its request body as sent (9 links): {} bytes\n", longest_body);
  fmt::print("instruction assembly: median {:.1f} us over {} rounds\n", bench::median(instruction_us), rounds);
  fmt::print("instruction + request body: median {:.1f} us\n", bench::median(request_us));
  return sink == 0 ? 1 : 0;
}

}  // namespace kestrune::bench::video_prompt_bench
