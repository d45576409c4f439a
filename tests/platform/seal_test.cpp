/*
 * Exercises sealing and unsealing of byte strings against a real key file on disk. seal() makes
 * the key when there is none and returns a blob of magic, nonce, ciphertext and tag; unseal()
 * reads the same key file and gives back the text, or nullopt when blob, associated text or key do
 * not fit. The two calls meet in that file, found through LOCALAPPDATA, so the tests damage either
 * the blob or the file between them. A missing place for the key is an exception from seal() but
 * still nullopt from unseal().
 */
#include "platform/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "support/test_support.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The NUL is appended as a char, because a literal holding one would end there when turned into a
// string.
const std::string kAssociated = std::string("Pelorin auth cache") + '\0' + "entropy-v1";

// Every test gets its own local per-user folder, so its own key.
class Seal : public ::testing::Test {
 protected:
  // The "local" folder is not created here, so the first seal() has to make the whole path.
  void SetUp() override { env_.set("LOCALAPPDATA", (tmp_ / "local").string()); }
  fs::path key_file() const { return tmp_ / "local" / "KestruneAI" / "seal.key"; }
  // The mode is set after writing, so the umask has no say in it and a case can plant a key with
  // 0644.
  void put_key(const std::string& bytes, mode_t mode = 0600) {
    write_file(key_file(), bytes);
    ::chmod(key_file().c_str(), mode);
  }

  TempDir tmp_;
  EnvGuard env_;
};

using testing::mode_of;

TEST_F(Seal, RoundTripsAnyBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"{\"token\":\"abc\"}", kAssociated},
      {std::string("bin\0ary\xff\x00", 10), "ad"},
      {std::string(1 << 20, 'k'), kAssociated},
  };
  for (const auto& [plain, associated] : cases) {
    SCOPED_TRACE(plain.size());
    const std::string blob = seal(plain, associated);
    // Magic, nonce and tag come on top of a ciphertext as long as the text, so an empty text gives
    // 32 bytes.
    EXPECT_EQ(blob.size(), plain.size() + 4 + 12 + 16);
    // An empty text is found at position 0 of any string, and a very short one could turn up by
    // chance.
    if (plain.size() > 8) {
      EXPECT_EQ(blob.find(plain), std::string::npos);
    }
    EXPECT_EQ(unseal(blob, associated), plain);
  }
  // A fresh nonce every time.
  EXPECT_NE(seal("same", kAssociated), seal("same", kAssociated));
}

TEST_F(Seal, KeyFileIsPrivate) {
  seal("x", kAssociated);
  EXPECT_EQ(seal_key_path(), key_file().string());
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  // Nothing but the key is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Seal, DamagedBlobsCountAsAbsent) {
  const std::string blob = seal("secret payload", kAssociated);
  struct Case {
    std::string what, blob, associated;
  };
  std::vector<Case> cases = {
      {"wrong associated text", blob, "other"},
      {"associated text cut short", blob, kAssociated.substr(0, 5)},
      {"empty", "", kAssociated},
      {"magic only", blob.substr(0, 4), kAssociated},
      {"shorter than nonce and tag", blob.substr(0, 31), kAssociated},
      {"last byte cut", blob.substr(0, blob.size() - 1), kAssociated},
      {"extra byte", blob + "x", kAssociated},
      {"other magic", "KSL2" + blob.substr(4), kAssociated},
  };
  // Nonce, ciphertext and tag.
  for (size_t i : {size_t(4), size_t(15), size_t(16), size_t(29), blob.size() - 1}) {
    // The 14-byte text gives a 46-byte blob: bytes 4 to 15 are the nonce, 16 to 29 the ciphertext,
    // 30 to 45 the tag.
    std::string flipped = blob;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    cases.push_back({"flipped byte " + std::to_string(i), flipped, kAssociated});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unseal(c.blob, c.associated), std::nullopt);
  }
  // The untouched blob still opens, so the refusals above came from the damage and not from a lost
  // key.
  EXPECT_EQ(unseal(blob, kAssociated), "secret payload");
}

TEST_F(Seal, ForeignOrBrokenKeysCountAsAbsent) {
  const std::string blob = seal("secret", kAssociated);
  // Kept before the loop removes the file, since the last step puts these bytes back.
  const std::string key = read_file(key_file());
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no key file
    mode_t mode;
  };
  const Case cases[] = {
      {"key of another installation", std::string(32, '\x5a'), 0600},
      {"missing key", std::nullopt, 0600},
      {"short key", key.substr(0, 16), 0600},
      {"long key", key + "x", 0600},
      {"key open to others", key, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(key_file());
    if (c.bytes) put_key(*c.bytes, c.mode);
    EXPECT_EQ(unseal(blob, kAssociated), std::nullopt);
    // Sealing again puts a usable private key in place.
    const std::string again = seal("renewed", kAssociated);
    EXPECT_EQ(unseal(again, kAssociated), "renewed");
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
  }
  // The right key opens the old blob again.
  put_key(key);
  EXPECT_EQ(unseal(blob, kAssociated), "secret");
}

// Root can read the file whoever owns it, so the refusal has to come from the owner, not from a
// failed open.
TEST_F(Seal, KeyFileOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key file away";
  const std::string blob = seal("secret", kAssociated);
  ASSERT_EQ(::chown(key_file().c_str(), 54321, 54321), 0);
  EXPECT_EQ(unseal(blob, kAssociated), std::nullopt);
  seal("renewed", kAssociated);
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(Seal, ProcessesRacingForTheFirstKeyShareOne) {
  constexpr int kChildren = 6;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // Returns 0 for end of file once the last write end is closed; a negative result, such as an
      // interrupted call, is tried again.
      while (::read(go[0], &c, 1) < 0) {
      }
      // No exception may leave the child, or it would carry on as a second test run; _exit then
      // skips the fixture's destructors, which belong to the parent.
      int rc = 0;
      try {
        write_file(tmp_ / ("blob" + std::to_string(i)), seal("child " + std::to_string(i), kAssociated));
      } catch (...) {
        rc = 3;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // start them all at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    // One key file is left, so a blob sealed under a key that lost the race would not open here.
    EXPECT_EQ(unseal(read_file(tmp_ / ("blob" + std::to_string(i))), kAssociated), "child " + std::to_string(i));
  }
}

TEST_F(Seal, NoPlaceForTheKeyIsAnError) {
  write_file(tmp_ / "file", "x");
  // A regular file stands where a folder is needed, so nothing can be created below it, not even
  // by root.
  env_.set("LOCALAPPDATA", (tmp_ / "file").string());
  try {
    seal("x", kAssociated);
    ADD_FAILURE() << "no failure";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()),
              "无法准备加密密钥：" + (tmp_ / "file" / "KestruneAI").string() + "：路径中有一项不是文件夹");
  }
  EXPECT_EQ(unseal(std::string(64, 'x'), kAssociated), std::nullopt);
}

}  // namespace
}  // namespace kestrune::platform
