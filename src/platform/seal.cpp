/*
 * Turns plaintext into a self-contained blob of magic, nonce, ciphertext and tag, and back again.
 * Both directions use one per-user key file: seal goes through load_or_create_key, which may
 * create or replace that file, while unseal only reads it. A blob sealed under a key that has
 * since been replaced therefore no longer opens. seal reports failure by throwing, whereas unseal
 * turns it into nullopt.
 */
#include "platform/seal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/owned_temporaries.h"
#include "platform/paths.h"
#include "platform/platform_error.h"

namespace kestrune::platform {

namespace {

constexpr std::string_view kMagic = "KSL1";
constexpr size_t kKeySize = 32;
// Twelve bytes is the default GCM nonce length in OpenSSL, so neither direction sets a length;
// another size here would need that extra call.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Key bytes, wiped when they go out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::filesystem::path key_dir() { return local_dir() / "KestruneAI"; }
std::filesystem::path key_file() { return key_dir() / "seal.key"; }

// missing and unusable stay apart because install_new_key links for the first and renames over the
// second.
enum class KeyRead { ok, missing, unusable };

// Reads the key. Only a regular file of exactly the key's size, owned by this
// user and closed to everyone else, counts: anything else may have been read
// or planted by someone else.
KeyRead read_key(const std::filesystem::path& path, Key& key) {
  // O_NOFOLLOW makes a symlink at this path fail with ELOOP, which counts as unusable, not
  // missing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? KeyRead::missing : KeyRead::unusable;
  struct stat st;
  // Checked on the open descriptor, so the file examined is the file read even if the path changes
  // meanwhile. The mask 077 covers the group and other bits: 0600 passes, 0640 leaves 040 and
  // fails.
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeySize);
  size_t got = 0;
  while (usable && got < kKeySize) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before 32 bytes also lands here, so a file that shrank after fstat yields no
    // partial key.
    if (n <= 0) usable = false;
    else got += static_cast<size_t>(n);
  }
  ::close(fd);
  return usable ? KeyRead::ok : KeyRead::unusable;
}

// An err of 0 means there is no system error to describe, and the message then ends after `what`.
[[noreturn]] void fail(const std::string& what, int err) {
  throw PlatformError("无法准备加密密钥：" + what + (err ? "：" + os_error_text(err) : std::string()), err);
}

// Writes a fresh key next to the key file and puts it in place: linked when no
// key exists yet (a key another process put there first wins), renamed over an
// unusable one.
void install_new_key(const std::filesystem::path& path, bool replace) {
  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(kKeySize)) != 1) fail("随机数生成失败", 0);
  // Named after this process, so that one killed here leaves nothing a later
  // start does not remove.
  std::optional<TempSibling> sibling;
  try {
    sibling.emplace(path);
  } catch (const PlatformError& e) {
    fail(path.string(), e.os_error());
  }
  const std::string tmp = sibling->path().string();
  // The mode gives group and others nothing, as read_key demands; link and rename keep the same
  // inode, so the installed key has this mode too.
  int fd = sibling->open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail(path.parent_path().string(), errno);
  size_t put = 0;
  int err = 0;
  while (put < kKeySize) {
    ssize_t n = ::write(fd, fresh.bytes.data() + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      err = n < 0 ? errno : EIO;
      break;
    }
    put += static_cast<size_t>(n);
  }
  // The bytes are flushed before the file gets its final name, so that a crash does not leave that
  // name on an incomplete key.
  if (!err && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (!err) {
    const int put_in_place = sibling->publish([&] {
      if (replace) return ::rename(tmp.c_str(), path.c_str());
      // link never overwrites. EEXIST means another process's key is already there and counts as
      // success, since load_or_create_key reads back whatever is in place.
      return ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST ? -1 : 0;
    });
    if (put_in_place != 0) err = errno;
  }
  ::unlink(tmp.c_str());
  if (err) fail(path.string(), err);
}

// Never destroyed, so a thread still sealing while the process ends finds a live mutex. It orders
// only the threads of this process; between processes the link decides.
std::mutex& key_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// The key for sealing, made on first use.
void load_or_create_key(Key& key) {
  std::lock_guard<std::mutex> guard(key_mutex());
  std::filesystem::path path = key_file();
  KeyRead r = read_key(path, key);
  if (r == KeyRead::ok) return;
  try {
    ensure_private_dir(key_dir());
  } catch (const PlatformError& e) {
    // Only an error with a system code is reworded around the folder; one without keeps its own
    // text.
    if (e.os_error()) fail(key_dir().string(), e.os_error());
    throw;
  }
  install_new_key(path, r == KeyRead::unusable);
  // Read back what is in place now: on a race, another process's key.
  if (read_key(path, key) != KeyRead::ok) fail(path.string(), 0);
}

}  // namespace

std::string seal_key_path() { return key_file().string(); }

std::string seal(std::string_view plain, std::string_view associated) {
  // EVP takes lengths as int, so the cap keeps the casts below exact.
  if (plain.size() > INT_MAX / 2 || associated.size() > INT_MAX / 2) fail("数据过大", EOVERFLOW);
  Key key;
  load_or_create_key(key);

  std::string out(kMagic);
  // Sized once, so the pointers into it stay valid. A 5-byte plaintext gives 4 + 12 + 5 + 16 = 37
  // bytes, with the nonce at 4, the body at 16 and the tag at 21.
  out.resize(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
  auto* body = nonce + kNonceSize;
  // Each call needs a fresh nonce: GCM loses its protection when one key encrypts two messages
  // under the same nonce.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) fail("随机数生成失败", 0);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1;
  if (ok && !associated.empty()) {
    // A null output buffer marks the input as associated data, which must go in before the
    // plaintext and which unseal must be given unchanged.
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                           static_cast<int>(associated.size())) == 1;
  }
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size())) == 1;
    total = len;
  }
  if (ok) {
    ok = EVP_EncryptFinal_ex(ctx.get(), body + total, &len) == 1;
    total += len;
  }
  if (ok) {
    // GCM adds no padding, so the total must equal the plaintext's size, which puts the tag right
    // behind the body. The tag can be fetched only after the final step.
    ok = static_cast<size_t>(total) == plain.size() &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + total) == 1;
  }
  if (!ok) throw PlatformError("数据加密失败。");
  return out;
}

std::optional<std::string> unseal(std::string_view sealed, std::string_view associated) {
  try {
    // The shortest blob, an empty plaintext, has 4 + 12 + 16 = 32 bytes; anything less would make
    // body_size below wrap around.
    if (sealed.size() < kMagic.size() + kNonceSize + kTagSize) return std::nullopt;
    if (sealed.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    if (sealed.size() > INT_MAX / 2 || associated.size() > INT_MAX / 2) return std::nullopt;
    Key key;
    // No key is made here, as a new one could not open an existing blob.
    if (read_key(key_file(), key) != KeyRead::ok) return std::nullopt;

    auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
    auto* body = nonce + kNonceSize;
    size_t body_size = sealed.size() - kMagic.size() - kNonceSize - kTagSize;
    std::array<unsigned char, kTagSize> tag;
    std::copy(body + body_size, body + body_size + kTagSize, tag.begin());

    std::string plain(body_size, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int total = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1;
    if (ok && !associated.empty()) {
      ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                             static_cast<int>(associated.size())) == 1;
    }
    if (ok && body_size > 0) {
      ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                             static_cast<int>(body_size)) == 1;
      total = len;
    }
    // The tag must be set before the final step, which compares it; until that succeeds the bytes
    // in `plain` are unauthenticated, hence the wipe on failure.
    if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
    if (ok) {
      ok = EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
      total += len;
    }
    if (!ok || static_cast<size_t>(total) != body_size) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::nullopt;
    }
    return plain;
  } catch (...) {
    return std::nullopt;  // e.g. no home folder to find the key under
  }
}

}  // namespace kestrune::platform
