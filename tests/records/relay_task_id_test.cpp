#include "records/relay_task_id.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

using relay_task_id::response_shape;
using relay_task_id::task_id;

using testing::J;

// `levels` objects nested under "data", the innermost holding {"task_id": "x"}.
ojson nested_data(int levels) {
  ojson value = ojson::object({{"task_id", "x"}});
  for (int i = 1; i < levels; ++i) value = ojson::object({{"data", value}});
  return ojson::object({{"data", value}});
}

TEST(RelayTaskId, SearchOrderAndAcceptedValues) {
  struct Case {
    const char* reply;
    std::string id;
  };
  const std::vector<Case> cases = {
      {R"({"task_id": "  abc  "})", "abc"},
      {R"({"taskId": 12345})", "12345"},
      {R"({"task_id": 0})", "0"},
      {R"({"taskID": "T-1"})", "T-1"},
      // A blank task key is passed over; the containers are searched next.
      {R"({"task_id": "   ", "data": {"task_id": "x"}})", "x"},
      // A task key at one level beats everything below it.
      {R"({"data": {"task_id": "inner"}, "task_id": "top"})", "top"},
      // "id" only after the containers of its level.
      {R"({"id": "top", "data": {"id": "inner"}})", "inner"},
      {R"({"id": "top", "data": {}})", "top"},
      // Containers in the fixed key order, each searched to full depth.
      {R"({"result": {"task_id": "t"}, "data": {"result": {"id": "deep"}}})", "deep"},
      {R"({"output": {"id": "o"}, "response": {"id": "r"}})", "r"},
      // A task key holding anything but a text or an integer is neither taken nor entered.
      {R"({"task_id": {"id": "x"}})", ""},
      {R"({"task_id": 1.5})", ""},
      {R"({"task_id": null, "id": 7})", "7"},
      {R"({"task_id": true})", ""},
      {R"({"task_id": ["a"]})", ""},
      // Keys compare with case; request and trace ids never count.
      {R"({"TASK_ID": "a", "Id": "b"})", ""},
      {R"({"request_id": "req", "trace_id": "tr", "meta": {"id": "m"}})", ""},
      {R"([{"id": "a"}])", "a"},
      {R"("task")", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(task_id(J(c.reply)), c.id);
  }
}

TEST(RelayTaskId, DepthAndArrayBounds) {
  EXPECT_EQ(task_id(nested_data(5)), "x");
  EXPECT_EQ(task_id(nested_data(6)), "");

  ojson arr = ojson::array();
  for (int i = 0; i < 20; ++i) arr.push_back(ojson::object());
  arr.push_back(ojson::object({{"id", "x"}}));
  EXPECT_EQ(task_id(arr), "") << "the 21st element is never looked at";
  arr.erase(arr.begin());
  EXPECT_EQ(task_id(arr), "x") << "as the 20th element it is found";
}

TEST(ResponseShape, PathsNamesOnly) {
  struct Case {
    std::string reply;
    std::string shape;
  };
  const std::string key48(48, 'k');
  const std::string key49(49, 'k');
  const std::vector<Case> cases = {
      {R"({"data": [{"url": "https://h/x?sig=1", "b64_json": "AAAA"}], "created": 1})",
       "data,data.[].url,data.[].b64_json,created"},
      {R"("text")", ""},
      {R"(42)", ""},
      {R"(null)", ""},
      {R"({})", ""},
      {R"([])", ""},
      // Credential and image members are listed but never entered, whatever the case.
      {R"({"Authorization": {"x": 1}})", "Authorization"},
      {R"({"images": [{"url": "u"}], "IMAGE": {"a": 1}, "token": {"b": 2}, "Api_Key": {"c": 3}})",
       "images,IMAGE,token,Api_Key"},
      // Keys that are not plain identifiers are left out entirely, with all below them.
      {R"({"a-b": {"x": 1}, "1abc": 1, "名称": 1, "_ok": {"y": 2}})", "_ok,_ok.y"},
      {"{\"" + key49 + "\": 1, \"" + key48 + "\": 1}", key48},
      // Only the first element of an array is visited.
      {R"([[{"a": 1}], {"b": 2}])", "[].[].a"},
      {R"({"list": [{"a": 1}, {"b": 2}], "empty": []})", "list,list.[].a,empty"},
      // Six levels of keys, no deeper.
      {R"({"a": {"b": {"c": {"d": {"e": {"f": {"g": 1}}}}}}})", "a,a.b,a.b.c,a.b.c.d,a.b.c.d.e,a.b.c.d.e.f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(response_shape(ojson::parse(c.reply)), c.shape);
  }
}

TEST(ResponseShape, BoundedInCountAndLength) {
  ojson many = ojson::object();
  std::vector<std::string> first60;
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    many[key] = i;
    if (i < 60) first60.push_back(key);
  }
  std::string expected;
  for (const auto& k : first60) expected += (expected.empty() ? "" : ",") + k;
  EXPECT_EQ(response_shape(many), expected);

  // Sixty paths of 48 characters are cut at 800 characters, inside a path.
  ojson wide = ojson::object();
  for (int i = 0; i < 60; ++i) wide[std::string(46, 'a') + std::to_string(10 + i)] = 1;
  const std::string shape = response_shape(wide);
  EXPECT_EQ(shape.size(), 800u);
  EXPECT_EQ(shape.substr(0, 49), std::string(46, 'a') + "10,");
}

TEST(ResponseShape, KeepsReplyOrder) {
  EXPECT_EQ(response_shape(ojson::parse(R"({"z": 1, "a": {"m": 1, "b": 2}})")), "z,a,a.m,a.b");
}

}  // namespace
}  // namespace kestrune
