#pragma once

// deploy --remove: what an installed application's removal takes from the system, decided as a
// value from its MANIFEST and the host as it is, then done relative to directory descriptors.
// Only what still holds the package's bytes or link text goes; nothing a Debian package or
// another application owns, and nothing directly under "/".

#include <string>
#include <vector>

#include "deploy/owners.h"
#include "deploy/verify.h"

namespace deploy {

/// One path to remove, and what it must still be when removed.
struct Removal {
  std::string path;  ///< the system path
  /// 'f' a regular file holding `sha256`, 'l' a link whose text has `sha256`, 'x' any entry that
  /// is not a directory (an edited configuration file under --purge, a .dist, a record), 'd' a
  /// directory, removed only when empty by then
  char kind = 'x';
  std::string sha256;
  friend bool operator==(const Removal&, const Removal&) = default;
};

struct RemovalPlan {
  /// In the order they go: files and links, then .dist files, then directories deepest first,
  /// then the uninstall list and the version marker.
  std::vector<Removal> steps;
  /// What is kept and why, a line each for the reader ("kept the local PATH (edited); --purge
  /// removes it"), paths escaped; Console puts "deploy: " before each.
  std::vector<std::string> said;
};

/// The system paths whose owners a removal of `m` asks about: every shipped path, canonical.
std::set<std::string> RemovalPaths(const Manifest& m, const Aliases& aliases);

/// The removal of application `app`, whose MANIFEST is `m`, from the system below `root`:
/// - a shipped file or link that still holds the package's bytes or link text goes;
/// - a configuration file the host edited is kept ("kept the local PATH (edited); --purge
///   removes it"), unless `purge`; PATH.dist beside a configuration file goes;
/// - another file or link the host changed is kept ("kept PATH (changed since it was
///   installed)"); one that is missing is nothing to do;
/// - a file or link that `owners` (from FindOwners over RemovalPaths, leaving out `app`) names
///   is kept ("kept PATH: it belongs to the Debian package PKG" or "... to the application
///   OTHER"), and so is a directory it names, silently;
/// - shipped directories go when empty; nothing directly under "/" is ever removed;
/// - then the uninstall list and the version marker, when present.
/// The directories on the way are reached as apputil::OpenDirSafely reaches them.
RemovalPlan PlanRemoval(int root, const std::string& app, const Manifest& m, const Owners& owners,
                        const Aliases& aliases, bool purge);

/// What carrying out a plan did.
struct RemovalDone {
  std::vector<std::string> removed;  ///< system paths, in the order removed
  std::vector<std::string> failed;   ///< a line each: the error's text, or why it was kept
};

/// Carries out `plan` below `root`: each step's entry is looked at again through its directory's
/// descriptor, never following a link at its last element, and unlinked only when it is still
/// what the step says (a file's content hashed again). An entry gone since is nothing to do; a
/// directory that is not empty stays without a word.
RemovalDone ExecuteRemoval(int root, const RemovalPlan& plan);

}  // namespace deploy
