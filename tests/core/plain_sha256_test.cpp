// The digest of short texts computed without OpenSSL: the published vectors,
// and OpenSSL's own digest at every length around the block and padding
// boundaries, where a one-block or two-block tail goes wrong first.
#include <gtest/gtest.h>

#include "core/plain_sha256.h"
#include "core/sha256_stream.h"

namespace kestrune {
namespace {

TEST(PlainSha256, MatchesThePublishedVectorsAndOpenSslAtEveryTailLength) {
  EXPECT_EQ(plain_sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(plain_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(plain_sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(plain_sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  std::string text;
  for (size_t length = 0; length <= 200; ++length) {
    Sha256Stream reference;
    reference.update(text);
    EXPECT_EQ(plain_sha256_hex(text), reference.hex_digest()) << length;
    text += static_cast<char>("按钮(\xff'#"[length % 8]);
  }
}

}  // namespace
}  // namespace kestrune
