/*
 * Computes SHA-256 digests step by step through OpenSSL's EVP interface. The constructor prepares
 * the context, update adds bytes in call order, and hex_digest finalises it, so it comes last and
 * once. file_sha256 feeds read_in_pieces into such a stream, which keeps memory use at one read
 * buffer whatever the file size.
 */
#include "core/sha256_stream.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error.h"
#include "core/file_error.h"
#include "core/zip_package.h"

namespace kestrune {

struct Sha256Stream::Context {
  EVP_MD_CTX* md = nullptr;
  // Also frees the context when the constructor throws, since context_ is already built then; a
  // null `md` is accepted.
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
    throw Error("无法计算文件校验值。");
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1)
    throw Error("无法计算文件校验值。");
}

std::string Sha256Stream::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &len) != 1) throw Error("无法计算文件校验值。");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

void read_in_pieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error(fmt::format("无法打开文件 {}", path.string()), errno);
  struct Closer {
    int fd;
    // Closes the descriptor on exceptions too, including those from `sink`.
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string buffer(zip::READ_CHUNK, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any bytes arrived, so repeating it loses nothing.
      if (errno == EINTR) continue;
      throw_file_error(fmt::format("无法读取文件 {}", path.string()), errno);
    }
    if (n == 0) break;
    // The next read overwrites the buffer, so `sink` must use or copy the bytes before returning.
    sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
}

std::string file_sha256(const std::filesystem::path& path) {
  Sha256Stream digest;
  read_in_pieces(path, [&](std::string_view piece) { digest.update(piece); });
  return digest.hex_digest();
}

}  // namespace kestrune
