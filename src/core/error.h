#pragma once
// The one failure type of the system: a Chinese message for the user, an
// optional explicit error code, the kinds of failure it belongs to, and the
// failures it was raised from, so that error codes can be read off the whole
// chain.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune {

// Failure families. A failure may belong to several (a connect time-out of the
// HTTP client is also a connection failure and a time-out).
enum class Kind : uint32_t {
  undefined_name = 1u << 0,      // internal: a name that does not exist was used
  wrong_type = 1u << 1,          // internal: operation applied to a value of the wrong type
  file_not_found = 1u << 2,
  permission_denied = 1u << 3,
  image_unidentified = 1u << 4,  // data the image library cannot identify as an image
  // The HTTP client's families.
  http = 1u << 5,                // any failure of the HTTP client
  connect_timeout = 1u << 6,
  read_timeout = 1u << 7,
  timeout = 1u << 8,
  invalid_url = 1u << 9,
  missing_scheme = 1u << 10,
  invalid_scheme = 1u << 11,
  invalid_json_body = 1u << 12,
  invalid_header = 1u << 13,
  tls = 1u << 14,
  connection = 1u << 15,          // the HTTP client's connection failure
  http_status = 1u << 16,         // an HTTP error status was received
  // The layers below the HTTP client.
  certificate_verify = 1u << 17,  // the TLS layer refused the peer's certificate
  connection_refused = 1u << 18,
  new_connection = 1u << 19,      // a new connection could not be established
  name_resolution = 1u << 20,
  layer_connect_timeout = 1u << 21,
  address_lookup = 1u << 22,
  connection_reset = 1u << 23,
};

using Kinds = uint32_t;
constexpr Kinds operator|(Kind a, Kind b) { return static_cast<Kinds>(a) | static_cast<Kinds>(b); }
constexpr Kinds operator|(Kinds a, Kind b) { return a | static_cast<Kinds>(b); }
constexpr Kinds kinds_of(Kind k) { return static_cast<Kinds>(k); }

struct ErrorOptions {
  Kinds kinds = 0;
  std::string code;                  // explicit error code, e.g. "E-CONFIG-SYNC"
  std::exception_ptr cause;          // the failure this one was raised from
  std::optional<int> response_status;  // status of an attached HTTP response
  std::exception_ptr reason;         // underlying failure a connection failure records
  std::vector<std::exception_ptr> arguments;  // wrapped failures it was built with
};

class Error : public std::runtime_error {
 public:
  // Built inside a catch handler, the failure being handled becomes its context,
  // as it would for any failure raised while another is handled.
  explicit Error(std::string message, ErrorOptions options = {});

  virtual std::string type_name() const { return "RuntimeError"; }

  const std::string& message() const { return message_; }
  Kinds kinds() const { return options_.kinds; }
  bool is(Kind k) const { return (options_.kinds & kinds_of(k)) != 0; }
  const std::string& explicit_code() const { return options_.code; }
  const std::exception_ptr& cause() const { return options_.cause; }
  const std::exception_ptr& context() const { return context_; }
  const std::exception_ptr& reason() const { return options_.reason; }
  const std::vector<std::exception_ptr>& arguments() const { return options_.arguments; }
  std::optional<int> response_status() const { return options_.response_status; }
  const std::vector<void*>& stack() const { return stack_; }

 private:
  std::string message_;
  ErrorOptions options_;
  std::exception_ptr context_;
  std::vector<void*> stack_;
};

// Declares a failure class with its own type name, derived from `Base`.
#define KESTRUNE_ERROR_CLASS(Name, Base)                       \
  class Name : public Base {                                   \
   public:                                                     \
    using Base::Base;                                          \
    std::string type_name() const override { return #Name; }   \
  }

// A view of any failure: an Error, another std::exception, or a plain text.
struct FailureView {
  std::string text;        // message text (what() for foreign exceptions)
  std::string type_name;   // most derived class name
  Kinds kinds = 0;
  std::optional<int> response_status;
  std::exception_ptr cause, context, reason;
  std::vector<std::exception_ptr> arguments;
  const Error* error = nullptr;  // set when the failure is an Error (valid during the call)
};

// Calls `fn` with a view of the failure held by `e`. Foreign exceptions get kinds
// from what they are (filesystem and system errors map to file-not-found and
// permission-denied). Does nothing for a null pointer.
void visit_failure(const std::exception_ptr& e, const std::function<void(const FailureView&)>& fn);

// The message text of a failure ("" for a null pointer).
std::string failure_text(const std::exception_ptr& e);

// The report of a failure: its call stack where known, outermost call first,
// then "TypeName: message" (the type name alone when the message is empty).
std::string format_exception_report(const std::exception_ptr& e);

// The last line of a formatted report.
std::string exception_summary_line(const std::exception_ptr& e);

}  // namespace kestrune
