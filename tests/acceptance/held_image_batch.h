#pragma once
// A whole-program image batch whose loopback provider reads every request and
// holds its reply until the test lets it go: the state in which leaving or
// killing the program would lose replies already paid for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "acceptance/image_batch_run.h"
#include "fakes/held_replies.h"
#include "images/image_fixtures.h"

namespace kestrune::testing {

class HeldImageBatchTest : public ::testing::Test {
 protected:
  // `photos` products in "输入", `concurrency` requests at a time, results
  // into "输出", the route's key variable set to `key`.
  HeldImageBatchTest(int photos, int concurrency, std::string key)
      : photos_(photos), concurrency_(concurrency), key_(std::move(key)) {}

  void SetUp() override { held_.hold(fake_); }
  // The provider finishes the work it was paid for, whoever still waits.
  void TearDown() override { held_.open(); }

  std::filesystem::path input() const { return run_.dir() / "输入"; }
  std::filesystem::path output() const { return run_.dir() / "输出"; }

  void write_setup() {
    std::filesystem::create_directories(input());
    std::filesystem::create_directories(output());
    for (int i = 1; i <= photos_; ++i)
      write_file(input() / ("商品" + std::to_string(i) + ".png"), png_of(solid(64, 48, {20.0 * i, 40.0, 200.0})));
    write_image_batch_setup(run_, input(), output(), concurrency_, "openai_image", fake_, key_);
  }

  HeldReplies held_;
  ProviderFake fake_;
  ProgramRun run_{KESTRUNE_DRIVEN_APP_BINARY};

 private:
  int photos_, concurrency_;
  std::string key_;
};

}  // namespace kestrune::testing
