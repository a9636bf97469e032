// SHA-256 checksums and signify signatures (Ed25519), both through libsodium.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "deploy/verify.h"
#include "deploy/walk.h"

namespace deploy {

namespace {

constexpr size_t kReadSize = 128 * 1024;

// libsodium picks its implementations once; every entry point here calls this first.
void InitSodium() {
  // The function-local static runs sodium_init on the first call alone, even when several threads
  // arrive together.
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // High four bits first, then the low four: 0xba gives "ba" (11 is 'b', 10 is 'a').
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

constexpr std::string_view kCommentStart = "untrusted comment: ";

// The payload of a signify file: exactly "untrusted comment: ...\n" and one line of base64 that
// decodes to `size` bytes starting with the algorithm "Ed", and nothing after it.
bool Payload(std::string_view text, unsigned char* out, size_t size) {
  if (text.substr(0, kCommentStart.size()) != kCommentStart) return false;
  const size_t comment_end = text.find('\n');
  if (comment_end == std::string_view::npos) return false;
  std::string_view b64 = text.substr(comment_end + 1);
  // The last character must be a line break. That one is taken off, so any break still found means
  // an extra line.
  if (b64.empty() || b64.back() != '\n') return false;
  b64.remove_suffix(1);
  if (b64.find('\n') != std::string_view::npos || b64.empty()) return false;
  size_t len = 0;
  const char* end = nullptr;
  // The null ignore list means a space is not skipped. Because an end pointer is passed, the
  // decoder reports success even when it stops early at a foreign character, so `end` is compared
  // below. More than `size` bytes make it fail, fewer are caught by `len`.
  if (sodium_base642bin(out, size, b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return end == b64.data() + b64.size() && len == size && out[0] == 'E' && out[1] == 'd';
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  InitSodium();
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return Hex(sum, sizeof sum);
}

struct Sha256Stream::State {
  crypto_hash_sha256_state state;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  InitSodium();
  crypto_hash_sha256_init(&state_->state);
}

// Defined after State, since unique_ptr can delete only a complete type.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view data) {
  crypto_hash_sha256_update(&state_->state, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
}

// Finishes the running hash, so it is called once, after the last Update.
std::string Sha256Stream::Hex() {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_->state, sum);
  // Qualified because plain Hex would name this member.
  return deploy::Hex(sum, sizeof sum);
}

apputil::Status Sha256Fd(int fd, const std::string& name, std::string& hex) {
  Sha256Stream sum;
  std::unique_ptr<char[]> buf(new char[kReadSize]);
  for (;;) {
    const ssize_t n = read(fd, buf.get(), kReadSize);
    // A signal before any data came is no error: the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return apputil::Error::Sys("read", name, errno);
    if (n == 0) break;
    sum.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  // Set only after end of file, so a failed read leaves the caller's `hex` as it was.
  hex = sum.Hex();
  return std::nullopt;
}

apputil::Status Sha256File(int dir, const std::string& name, std::string& hex) {
  std::string leaf;
  apputil::UniqueFd parent = OpenParent(dir, name, leaf);
  if (!parent.Valid()) return apputil::Error::Sys("open", name, errno);
  // Not blocking: a FIFO put in the file's place is refused below, not waited on.
  apputil::UniqueFd fd(
      openat(parent.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return apputil::Error::Sys("open", name, errno);
  struct stat st;
  // Asked of the open descriptor, so the file judged is the file read, whatever the name leads to
  // by now.
  if (fstat(fd.Get(), &st) != 0) return apputil::Error::Sys("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return apputil::Error{"open", name, "not a regular file"};
  return Sha256Fd(fd.Get(), name, hex);
}

apputil::Status ParsePublicKey(std::string_view text, SignifyKey& out) {
  // Bytes 0-1 hold the algorithm, 2-9 the key number and 10-41 the key: 42 in all. `out` is
  // written only once the payload has passed.
  unsigned char raw[2 + 8 + 32];
  if (!Payload(text, raw, sizeof raw))
    return apputil::Error{"read", "public key", "not a signify Ed25519 public key"};
  std::memcpy(out.keynum.data(), raw + 2, out.keynum.size());
  std::memcpy(out.key.data(), raw + 10, out.key.size());
  return std::nullopt;
}

bool Verifies(std::string_view sig_text, std::string_view message, const SignifyKey& key) {
  InitSodium();
  unsigned char raw[2 + 8 + crypto_sign_BYTES];
  if (!Payload(sig_text, raw, sizeof raw)) return false;
  // The signature covers the message alone, not the key number. Without this comparison a key with
  // the right bytes but another number would be accepted.
  if (std::memcmp(raw + 2, key.keynum.data(), key.keynum.size()) != 0) return false;
  return crypto_sign_verify_detached(raw + 10,
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

}  // namespace deploy
