#pragma once

// A package tarball verified as it is unpacked: its signed checksum list read first, and every
// entry after it written only as that list says.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "apputil/error.h"
#include "deploy/verify.h"

namespace deploy {

/// The public keys deploy trusts, each with the path it was read from, and the directory they
/// lie in (for messages).
struct TrustedKeys {
  std::string dir;
  std::vector<std::pair<std::string, SignifyKey>> keys;
};

/// What an unpack may take.
struct UnpackLimits {
  bool allow_unsigned = false;              ///< a package without MANIFEST.sig is unpacked too
  uint64_t manifest_max = 16 << 20;         ///< MANIFEST's length
  uint64_t signature_max = 4 << 10;         ///< MANIFEST.sig's length
  uint64_t free_floor = uint64_t{1} << 30;  ///< the file system keeps at least this much free
  unsigned free_percent = 5;                ///< and at least this share of its size
};

/// What was unpacked, and why it is trusted.
struct VerifiedPackage {
  std::string app;        ///< the first entry's directory; set as soon as it is read
  bool has_list = false;  ///< MANIFEST came first (and `list`, `manifest` hold it)
  std::string list;       ///< MANIFEST's text
  Manifest manifest;      ///< MANIFEST parsed
  std::string key;        ///< the path of the key that verified MANIFEST.sig; "" when unsigned
};

/// Unpacks the package tarball `tarball` into the empty directory `into`, as APP/ below it. The
/// tarball's first entries must be APP/, APP/MANIFEST and APP/MANIFEST.sig (MANIFEST at most
/// limits.manifest_max bytes, the signature limits.signature_max); the signature must verify with
/// one of `keys`, the list must parse, have a header and name APP, and only then is anything
/// written. Each later entry is written only when the list names it with its kind and mode (and
/// size, where the list gives sizes, so that no byte past it is written); a file's data is
/// hashed as it is written and held against the list when it ends. Entries the list names that
/// the tarball lacks are a mismatch too. With limits.allow_unsigned, a tarball
/// without MANIFEST.sig is taken: checked the same way against a MANIFEST that comes second, or
/// without any list when it has none; then no file is written past the point where the file
/// system of `into` would keep less free than limits.free_floor or limits.free_percent of its
/// size, whichever is larger (that bound holds for every tarball).
///
/// On failure nothing of APP stays below `into`, and the error is, with T for `tarball`:
///  - op "refuse", path T, for a package that is refused (the message is "T: REASON"):
///    "not a package (its first entry is not a directory APP/)",
///    "not signed (no MANIFEST.sig); --allow-unsigned accepts it",
///    "MANIFEST and MANIFEST.sig must come first (made by an older make-package)",
///    "MANIFEST.sig without MANIFEST", "MANIFEST is over 16 MiB" (the signature: "over 4 KiB"),
///    "no trusted key in DIR verifies its signature", "MANIFEST: PARSE ERROR",
///    "its signed MANIFEST names no application, version and architecture (made by an older
///    make-package)", "its MANIFEST is for application X, not APP", "NAME lies outside APP/",
///    "APP/PATH does not match its MANIFEST";
///  - op "space", path the directory's file system: unpacking stopped to keep the free space
///    ("REASON" names what is left and what is kept);
///  - any other op: TarReader's refusals of a hostile or corrupt stream, or a system error.
/// `out.app` is set whenever the first entry named a valid application.
apputil::Status UnpackVerified(const std::string& tarball, int into, const TrustedKeys& keys,
                               const UnpackLimits& limits, VerifiedPackage& out);

/// The application of the package tarball `tarball`: its first entry's directory, read as
/// UnpackVerified reads it, nothing written. A tarball that is unreadable or whose first entry
/// is not a directory APP/ is an error (op as UnpackVerified's).
apputil::Status PackageApp(const std::string& tarball, std::string& app);

}  // namespace deploy
