#pragma once

// An installed application held against its MANIFEST, as dpkg --verify holds a Debian package:
// every path it shipped, reached through directory descriptors and never through a link at its
// last element; and the questions an administrator asks of the package store (what did APP
// ship, which application shipped PATH).

#include <sys/types.h>

#include <string>
#include <vector>

#include "deploy/owners.h"
#include "deploy/verify.h"

namespace deploy {

/// What the installer leaves: files and links owned by `uid`:`gid` (root's, as it runs as root),
/// a file's mode the MANIFEST's under `umask` (the mask the installer ran with).
struct Expect {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t umask = 022;
};

/// One shipped path that is not as its MANIFEST entry says.
struct Difference {
  std::string path;                  ///< the system path
  bool missing = false;              ///< nothing there (or, for a directory, no directory)
  std::vector<std::string> changed;  ///< of "content", "mode", "owner", "link text", in that order
  bool conffile = false;             ///< the MANIFEST marks it as a configuration file
  std::string error;                 ///< it could not be looked at: the error's text
};

/// Each path `m` ships (Shipped) against the system below the directory `root`: a file's
/// content (SHA-256, streamed), mode and owner; a link's text; a directory's presence (a link
/// root owns that leads to a directory counts as one; their modes and owners are shared and
/// not checked). Directories on the way are reached as apputil::OpenDirSafely reaches them.
/// In the MANIFEST's order; empty when all match.
std::vector<Difference> VerifyShipped(int root, const Manifest& m, const Expect& expect);

/// "missing PATH", "changed PATH: content, mode", "cannot check PATH: REASON", with
/// " (configuration file)" after a configuration file's; PATH escaped for a terminal.
std::string DifferenceText(const Difference& d);

/// The difference as a JSON object: {"path": P, "state": "missing"|"changed"|"unchecked",
/// "changed": [...], "conffile": B} ("error": E for an unchecked one).
std::string DifferenceJson(const Difference& d);

/// The system paths `m` ships, sorted in byte order: deploy --files.
std::vector<std::string> ShippedFiles(const Manifest& m);

/// The applications in the package store `store` whose MANIFEST ships `path` (absolute; cleaned
/// and compared as Aliases makes it canonical), by name: deploy --owner. Directories may have
/// several. MANIFESTs that could not be read go to `unread`, a line each.
std::vector<std::string> ShippedBy(int store, const std::string& path, const Aliases& aliases,
                                   std::vector<std::string>& unread);

}  // namespace deploy
