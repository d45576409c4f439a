#pragma once
// A SHA-256 digest fed piece by piece, for files and downloads too large to
// hold in memory.
#include <memory>
#include <string>
#include <string_view>

namespace kestrune {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; the stream is finished afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace kestrune
