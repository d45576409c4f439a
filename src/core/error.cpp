#include "core/error.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include "platform/platform_error.h"
#include "platform/stack.h"

namespace kestrune {

Error::Error(std::string message, ErrorOptions options)
    : std::runtime_error(message),
      message_(std::move(message)),
      options_(std::move(options)),
      context_(std::current_exception()),
      stack_(platform::capture_stack(1, 48)) {}

namespace {

Kinds kinds_from_errc(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return kinds_of(Kind::file_not_found);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return kinds_of(Kind::permission_denied);
  if (ec == std::errc::connection_refused) return kinds_of(Kind::connection_refused);
  if (ec == std::errc::connection_reset) return kinds_of(Kind::connection_reset);
  return 0;
}

// A system error's text with its reason in the interface's words: the
// standard library ends what() in the code's English message, and a
// filesystem error begins it with "filesystem error: " and ends it with its
// paths. Its own subject stays when the program wrote it (Chinese); the
// library's English one becomes "文件操作失败".
std::string system_error_text(const std::system_error& err) {
  const std::string text = err.what();
  const std::string reason = platform::os_error_text(err.code());
  const std::string tail = ": " + err.code().message();
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&err)) {
    constexpr std::string_view prefix = "filesystem error: ";
    std::string subject = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    if (auto at = subject.find(tail); at != std::string::npos) subject.resize(at);
    const bool own = std::any_of(subject.begin(), subject.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    std::string out = own ? subject : "文件操作失败";
    if (!fs_error->path1().empty()) out += "：" + fs_error->path1().string();
    return out + "（" + reason + "）";
  }
  if (text == err.code().message()) return reason;
  if (text.size() > tail.size() && text.ends_with(tail)) return text.substr(0, text.size() - tail.size()) + "（" + reason + "）";
  return text;
}

}  // namespace

void visit_failure(const std::exception_ptr& e, const std::function<void(const FailureView&)>& fn) {
  if (!e) return;
  FailureView v;
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    v.text = err.message();
    v.type_name = err.type_name();
    v.kinds = err.kinds();
    v.response_status = err.response_status();
    v.cause = err.cause();
    v.context = err.context();
    v.reason = err.reason();
    v.arguments = err.arguments();
    v.error = &err;
    fn(v);
    return;
  } catch (const std::system_error& err) {
    v.text = system_error_text(err);
    v.type_name = platform::demangle(typeid(err).name());
    v.kinds = kinds_from_errc(err.code());
  } catch (const platform::PlatformError& err) {
    // The system's refusal behind the sentence counts as a system error's
    // would: a folder that refuses writes is told as such.
    v.text = err.what();
    v.type_name = platform::demangle(typeid(err).name());
    if (err.os_error() != 0) v.kinds = kinds_from_errc(std::error_code(err.os_error(), std::generic_category()));
  } catch (const std::bad_cast& err) {
    v.text = err.what();
    v.type_name = platform::demangle(typeid(err).name());
    v.kinds = kinds_of(Kind::wrong_type);
  } catch (const std::exception& err) {
    v.text = err.what();
    v.type_name = platform::demangle(typeid(err).name());
  } catch (...) {
    v.type_name = "UnknownError";
  }
  fn(v);
}

std::string failure_text(const std::exception_ptr& e) {
  std::string text;
  visit_failure(e, [&](const FailureView& v) { text = v.text; });
  return text;
}

std::string exception_summary_line(const std::exception_ptr& e) {
  std::string line;
  visit_failure(e, [&](const FailureView& v) {
    // Only the first line of the message belongs on the summary line.
    line = v.text.empty() ? v.type_name : v.type_name + ": " + v.text;
  });
  return line;
}

std::string format_exception_report(const std::exception_ptr& e) {
  std::string report;
  visit_failure(e, [&](const FailureView& v) {
    report = "Traceback (most recent call last):\n";
    if (v.error) {
      auto lines = platform::symbolize(v.error->stack());
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) report += "  " + *it + "\n";
    }
    report += v.text.empty() ? v.type_name : v.type_name + ": " + v.text;
  });
  return report;
}

}  // namespace kestrune
