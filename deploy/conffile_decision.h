#pragma once

// Configuration files the host deleted stay deleted, as dpkg keeps them (the decision is
// DecideConffile's, in conffiles.h); a rollback takes away the .dist files the newer version
// left.

#include <string>
#include <string_view>
#include <vector>

#include "apputil/error.h"
#include "deploy/conffiles.h"
#include "deploy/verify.h"

namespace deploy {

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

/// A decision of DecideConffile on a rollback: the version put back is one this host ran, and
/// the host's edit or deletion was made since, so no PATH.dist of it is written (an edit is
/// kept, a deletion stays); the rest as on an update.
ConffileAction OnRollback(ConffileAction action);

/// After a rollback from the version whose MANIFEST is `newer`, on the system below `root`: the
/// PATH.dist files it left beside its configuration files, where they still hold its version.
/// The system paths removed; errors to `failed`, a line each.
std::vector<std::string> RemoveNewerDists(int root, const Manifest& newer,
                                          std::vector<std::string>& failed);

}  // namespace deploy
