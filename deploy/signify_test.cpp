/*
 * Checks the SHA-256 functions against known digests and the sha256sum tool, and the signature
 * functions against keys and signatures made by signify-openbsd. The signature tests build a
 * Signed fixture in a temporary directory: Make creates a key pair, then Sign signs a manifest
 * with it, so Make has to come first. Rewritten alters the decoded bytes of a valid text and
 * encodes them again, so that a forgery fails for its content and not for broken base64.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "deploy/test_util.h"
#include "deploy/verify.h"

namespace deploy {
namespace {

using testing::Quote;
using testing::Sh;

TEST(Sha256, KnownDigestsAndFilesAcrossReadBoundaries) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  std::string big;
  // 393221 bytes: three full 128 KiB reads and a tail of 5. The pattern repeats every 251 bytes,
  // which does not divide the block size, so blocks lost or swapped would change the digest.
  for (size_t i = 0; i < 3 * 128 * 1024 + 5; ++i) big += static_cast<char>(i * 7 % 251);
  dir.Write("d/big", big);
  dir.Write("d/abc", "abc");
  auto fd = testing::OpenDir(dir.path());
  std::string hex;
  // A Status holds an error or nothing, so false means success.
  ASSERT_FALSE(Sha256File(fd.Get(), "d/big", hex));
  EXPECT_EQ(hex, Sha256Hex(big));
  const auto sum = Sh("sha256sum " + Quote(dir / "d/big"));
  // sha256sum prints the 64 hex digits first, then the file name.
  EXPECT_EQ(hex, sum.out.substr(0, 64));
}

TEST(Sha256, NeverThroughALinkNorFromAFifo) {
  TempDir dir;
  dir.Write("real/f", "secret");
  // Both links lead to something that exists, so following either would succeed and show up as a
  // missing error.
  symlink("real/f", (dir / "link").c_str());
  symlink("real", (dir / "dirlink").c_str());
  mkfifo((dir / "fifo").c_str(), 0644);
  auto fd = testing::OpenDir(dir.path());
  const struct {
    const char* name;
    std::string error;
  } cases[] = {
      {"link", "open link: too many levels of symbolic links"},
      {"dirlink/f", "open dirlink/f: not a directory"},
      {"fifo", "open fifo: not a regular file"},
      {"missing", "open missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hex;
    auto err = Sha256File(fd.Get(), c.name, hex);
    // Stops here on an unexpected success, since err is dereferenced next.
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.error);
  }
}

// A key pair and a signed message made by signify itself, as make-package makes them.
struct Signed {
  TempDir dir;
  std::string pub, sig, message;
  std::string Make(const std::string& name) {
    // -n makes the key without a passphrase, so signify does not wait for input.
    const auto r =
        Sh("cd " + Quote(dir.path()) + " && signify-openbsd -G -n -c 'make-package key " + name +
           "' -p " + name + ".pub -s " + name + ".sec");
    EXPECT_EQ(r.status, 0) << r.out;
    return ReadFile(dir / (name + ".pub"));
  }
  void Sign(const std::string& key) {
    // Kept in `message` exactly as written to MANIFEST, since one differing byte would fail the
    // check.
    message = "app demo\nversion 1.0\narch amd64\nf 644 " + std::string(64, '0') + " x\n";
    dir.Write("MANIFEST", message);
    const auto r = Sh("cd " + Quote(dir.path()) + " && signify-openbsd -S -s " + key +
                      ".sec -m MANIFEST -x MANIFEST.sig");
    ASSERT_EQ(r.status, 0) << r.out;
    sig = ReadFile(dir / "MANIFEST.sig");
  }
};

// `text` with its base64 line decoded, changed by `change` and encoded again.
std::string Rewritten(const std::string& text, const std::function<void(std::string&)>& change) {
  const size_t nl = text.find('\n');
  // Leaves out the final line break too, hence the 2: one for each break.
  const std::string b64 = text.substr(nl + 1, text.size() - nl - 2);
  // Base64 gives at most 3 bytes for 4 characters, so its own length is room enough; resize then
  // cuts to the decoded length.
  std::string raw(b64.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(),
                              b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  raw.resize(len);
  change(raw);
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating zero byte, which must not end up in the text.
  out.resize(out.size() - 1);
  return text.substr(0, nl + 1) + out + "\n";
}

TEST(Signify, RealKeysVerifyAndForgeriesDoNot) {
  TOOL_REQUIRED("signify-openbsd");
  Signed s;
  const std::string pub = s.Make("release");
  const std::string other_pub = s.Make("other");
  s.Sign("release");
  SignifyKey key, other;
  ASSERT_FALSE(ParsePublicKey(pub, key));
  ASSERT_FALSE(ParsePublicKey(other_pub, other));
  EXPECT_TRUE(Verifies(s.sig, s.message, key));
  // The same key under another key number: the number is part of what is checked.
  SignifyKey renumbered = key;
  renumbered.keynum[0] ^= 1;
  std::string flipped_message = s.message;
  // Byte 10 is the 'e' of "version"; flipping 0x20 turns it into 'E'.
  flipped_message[10] ^= 0x20;

  // A signature decodes to 74 bytes: algorithm 0-1, key number 2-9, signature 10-73. So r[40] lies
  // within the signature and r[2] in the key number, while pop_back and += give 73 and 75 bytes.
  // Each row changes one thing and leaves the rest valid.
  const struct {
    const char* name;
    std::string sig, message;
    const SignifyKey* key;
  } forgeries[] = {
      {"another key", s.sig, s.message, &other},
      {"key number mismatch", s.sig, s.message, &renumbered},
      {"message byte flipped", s.sig, flipped_message, &key},
      {"message extended", s.sig, s.message + "f 644 0 extra\n", &key},
      {"signature byte flipped", Rewritten(s.sig, [](std::string& r) { r[40] ^= 1; }), s.message,
       &key},
      {"signature's key number changed", Rewritten(s.sig, [](std::string& r) { r[2] ^= 1; }),
       s.message, &key},
      {"wrong algorithm", Rewritten(s.sig, [](std::string& r) { r[1] = 'X'; }), s.message, &key},
      {"truncated signature", Rewritten(s.sig, [](std::string& r) { r.pop_back(); }), s.message,
       &key},
      {"longer signature", Rewritten(s.sig, [](std::string& r) { r += 'x'; }), s.message, &key},
      {"bad base64", s.sig.substr(0, s.sig.size() - 5) + "*==\n", s.message, &key},
      {"base64 with a space",
       s.sig.substr(0, s.sig.size() - 10) + " " + s.sig.substr(s.sig.size() - 10), s.message, &key},
      {"no comment line", s.sig.substr(s.sig.find('\n') + 1), s.message, &key},
      {"comment line misspelt", "trusted" + s.sig.substr(9), s.message, &key},
      {"extra line", s.sig + "more\n", s.message, &key},
      {"no final line break", s.sig.substr(0, s.sig.size() - 1), s.message, &key},
      {"empty", "", s.message, &key},
      {"the public key as signature", pub, s.message, &key},
  };
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(Verifies(f.sig, f.message, *f.key));
  }
  // signify itself agrees on the first of them.
  EXPECT_NE(Sh("cd " + Quote(s.dir.path()) +
               " && signify-openbsd -V -q -p other.pub -x MANIFEST.sig -m MANIFEST")
                .status,
            0);
}

TEST(Signify, PublicKeyFormat) {
  TOOL_REQUIRED("signify-openbsd");
  Signed s;
  const std::string pub = s.Make("k");
  SignifyKey key;
  ASSERT_FALSE(ParsePublicKey(pub, key));
  // It opens with the same kind of comment line but decodes to more than the 42 bytes of a public
  // key.
  const std::string sec = ReadFile(s.dir / "k.sec");
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"secret key", sec},
      {"truncated", Rewritten(pub, [](std::string& r) { r.pop_back(); })},
      {"wrong algorithm", Rewritten(pub, [](std::string& r) { r[0] = 'e'; })},
      {"extra line", pub + "\n"},
      {"no comment", pub.substr(pub.find('\n') + 1)},
      {"empty", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    SignifyKey k;
    auto err = ParsePublicKey(b.text, k);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "read public key: not a signify Ed25519 public key");
  }
}

}  // namespace
}  // namespace deploy
