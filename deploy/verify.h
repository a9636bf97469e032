#pragma once

// What deploy checks before it trusts a package: the checksum list (MANIFEST), its signify
// signature, the unpacked tree against the list, and the installer's architecture.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/error.h"

namespace deploy {

/// One entry line of MANIFEST, below its header.
struct ManifestEntry {
  char kind = 0;  ///< 'f' regular file, 'l' symbolic link, 'd' directory, 'c' configuration file
  unsigned mode = 0;  ///< permission bits of an f or d entry; 0 for l and c
  std::string
      sha256;        ///< 64 lower-case hex digits (f: the content, l: the link's text); "" for d, c
  std::string path;  ///< relative to the package directory, without "./"
  /// A regular file's length; lists made before lengths were listed give none.
  std::optional<uint64_t> size;
};

/// A parsed MANIFEST. Lines:
///   app NAME / version VERSION / arch ARCH     the header (all three or none)
///   f MODE SIZE SHA256 PATH                     a regular file of SIZE bytes
///   f MODE SHA256 PATH                          a regular file (lists made before sizes)
///   l - SHA256 PATH                             a symbolic link (SHA-256 of its text)
///   d MODE - PATH                               a directory
///   c - - PATH                                  PATH, an f entry, is a configuration file
struct Manifest {
  bool has_header = false;
  std::string app, version, arch;
  std::vector<ManifestEntry> entries;  ///< in the list's order
};

/// Parses MANIFEST text; any malformed line, a path that is absolute, empty or holds "." or ".."
/// elements, or a path listed twice (c lines aside) is an error naming the line.
apputil::Status ParseManifest(std::string_view text, Manifest& out);

/// True when `version` is made of letters, digits and .+~:_- only (and not empty).
bool ValidVersion(std::string_view version);
/// True when `app` starts with a letter or digit and holds only letters, digits and ._+-.
bool ValidApp(std::string_view app);

/// The MANIFEST text of the package directory `dir` (a descriptor the caller opened): the header
/// (the architecture read from DIR/installer), then one line per entry below it sorted by path
/// in byte order (an entry's c line right after its f line), leaving out the regular files
/// MANIFEST and MANIFEST.sig at its top. `conffiles` are package-relative paths of regular files
/// to mark with c lines. A bad `app` or `version`, an installer that is no ELF file, a name with a
/// line break, a special file or a conffile that is not a regular file of the package is an
/// error naming the path (relative to `dir`).
apputil::Status WriteManifest(int dir, const std::string& app, const std::string& version,
                              const std::vector<std::string>& conffiles, std::string& out);

/// The configuration files named in `list` (a list file of absolute target paths, such as
/// /etc/x.conf) as package paths (etc/x.conf). A path that is not absolute or holds a ".."
/// element is an error naming it.
apputil::Status ConffilesFromList(std::string_view list, std::vector<std::string>& out);

/// Checks the tree below `dir` against `m`: every entry present with its kind, mode and
/// checksum, and nothing else (MANIFEST and MANIFEST.sig aside). Never follows a link. When they
/// differ the error's op is "check", its path the first path that differs, and its reason says
/// how, as lines "< LINE" (listed, not found so) and "> LINE" (found, not listed) in MANIFEST's
/// entry format, sorted by path, at most 20. Any other op: the tree could not be listed (a
/// special file, a name with a line break, a read error).
apputil::Status CheckTree(int dir, const Manifest& m);

/// SHA-256 as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

/// SHA-256 of data given piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  /// The sum of everything given, as 64 lower-case hex digits; the stream is spent.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
/// SHA-256 of the regular file `name` in directory `dir` (not following a link).
/// Directories on the way are never links either.
apputil::Status Sha256File(int dir, const std::string& name, std::string& hex);
/// SHA-256 of what is left to read from `fd`; `name` is for the error.
apputil::Status Sha256Fd(int fd, const std::string& name, std::string& hex);

/// A signify public key: its 8-byte key number and its Ed25519 key.
struct SignifyKey {
  std::array<unsigned char, 8> keynum{};
  std::array<unsigned char, 32> key{};
};

/// Parses a signify public key file ("untrusted comment: ..." then base64 of "Ed", the key
/// number and the key).
apputil::Status ParsePublicKey(std::string_view text, SignifyKey& out);

/// True when `sig_text`, a signify signature file, is a signature of `message` by `key`: the key
/// numbers match and the Ed25519 signature verifies.
bool Verifies(std::string_view sig_text, std::string_view message, const SignifyKey& key);

/// The Debian architecture of the ELF file open at `fd` (amd64, arm64, armhf, i386, ...), from its
/// class, byte order, machine and flags; "machine-N" for an ELF file of another machine N; ""
/// when it is not an ELF file.
std::string ElfArch(int fd);
/// True when this machine runs programs of Debian architecture `arch`.
bool HostRuns(std::string_view arch);
/// True when a machine that uname calls `machine` (x86_64, aarch64, armv7l, ...) runs programs
/// of Debian architecture `arch`.
bool MachineRuns(std::string_view machine, std::string_view arch);
/// This machine as uname calls it.
std::string HostMachine();

}  // namespace deploy
