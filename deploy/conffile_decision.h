#pragma once

// Configuration files across an update, as dpkg keeps them: what the update does with each, from
// three checksums. A file the host never changed takes the vendor's version; one the host
// changed is kept, with the vendor's beside it as PATH.dist where the vendor changed it too; one
// the host deleted stays deleted, with the vendor's changed version as PATH.dist.

#include <string>
#include <string_view>
#include <vector>

#include "apputil/error.h"
#include "deploy/verify.h"

namespace deploy {

enum class ConffileAction {
  kLeave,                ///< nothing to do: what the installer and its restore left stands
  kTakeNew,              ///< the host never changed it: the new package's version is written
  kKeepWithDist,         ///< both changed it: the host's stays, the package's goes to PATH.dist
  kStayDeleted,          ///< the host deleted it: the copy the installer put there goes
  kStayDeletedWithDist,  ///< as kStayDeleted, and the vendor's changed version goes to PATH.dist
};

/// The action for one configuration file of the new package, from the SHA-256 of the host's
/// file before the installer ran ("" when the host had none), of the installed package's
/// version ("" when it shipped none: a first install, or a file new in this version) and of the
/// new package's.
ConffileAction DecideConffile(std::string_view host_sha, std::string_view old_sha,
                              std::string_view new_sha);

/// "PATH stays deleted, as this host left it", PATH escaped for a terminal (Console puts
/// "deploy: " before it).
std::string StaysDeletedText(const std::string& path);

/// Removes the regular file `name` in directory `dir` when it holds exactly the bytes whose
/// SHA-256 is `sha`: the copy of a configuration file the installer put where the host had
/// deleted it, a .dist a newer version left. Anything else there is the host's and stays; a link
/// is never followed. True when removed; false when it is gone already or is not that file; an
/// error naming `shown` when it cannot be read or removed.
apputil::Result<bool, apputil::Status> RemoveIfHolds(int dir, const std::string& name,
                                                     const std::string& sha,
                                                     const std::string& shown);

/// After a rollback from the version whose MANIFEST is `newer`, on the system below `root`: the
/// PATH.dist files it left beside its configuration files, where they still hold its version.
/// The system paths removed; errors to `failed`, a line each.
std::vector<std::string> RemoveNewerDists(int root, const Manifest& newer,
                                          std::vector<std::string>& failed);

}  // namespace deploy
