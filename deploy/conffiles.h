#pragma once

// Configuration files across an update, decided from the packages' checksum lists: one the host
// never changed takes the new package's version; one the host changed is kept; one changed on
// both sides is kept and the new package's version is written beside it as PATH.dist.

#include <string>
#include <string_view>
#include <vector>

#include "apputil/fd.h"
#include "deploy/verify.h"

namespace deploy {

/// What becomes of one configuration file after the installer's run.
enum class ConffileAction {
  kLeave,            ///< the host has none, the vendor changed nothing, or host and vendor agree
  kTakeNew,          ///< the host never changed it: the new package's version replaces it
  kKeepDist,         ///< both changed it: the host's stays, the new version is written as PATH.dist
  kStayDeleted,      ///< the host deleted it: the copy the installer put back goes again
  kStayDeletedDist,  ///< as kStayDeleted, and the vendor's changed version goes to PATH.dist
};

/// The decision from three SHA-256 sums, each "" when that side has no such file: the host's
/// file before the installer ran, the installed package's version and the new package's. The
/// host has none where the installed package shipped one: the host deleted it, and it stays so.
ConffileAction DecideConffile(std::string_view host_sha, std::string_view old_sha,
                              std::string_view new_sha);

/// One configuration file of the new package, as the host had it before the installer ran.
/// Holds the host's file open (never its bytes): a rollback copies it back from there.
struct Conffile {
  std::string rel;         ///< its path in the package (etc/x.conf); on the system "/" + rel
  std::string host_sha;    ///< the host's bytes' SHA-256; "" when the host has none
  apputil::UniqueFd host;  ///< the host's file, open for reading, when it has one
  std::string old_sha;     ///< the installed package's; "" when it shipped none
  std::string new_sha;     ///< the new package's
  bool replaced = false;   ///< the new version was written over the host's
  bool dist = false;       ///< PATH.dist was written
};

/// Before the installer runs: the host's configuration files named by the new list `fresh`, with
/// the installed package's list `installed` (empty when there is none). Each is opened through
/// safely opened directories and hashed as it is read, whatever its size.
std::vector<Conffile> NoteConffiles(const Manifest& fresh, const Manifest& installed);

/// What deciding did: lines to tell, the paths kept beside a .dist, and failures.
struct ConffileOutcome {
  std::vector<std::string> said;
  std::vector<std::string> kept;  ///< "/etc/x.conf" kept with "/etc/x.conf.dist" beside it
  std::vector<std::string> failed;
};

/// After the installer's run (its restore done): the new versions from package directory `pkg`
/// (a descriptor) written where the host never changed the file, and PATH.dist where both sides
/// did. Every write copies the package's file to a temporary name, checks the copy's SHA-256
/// against the list, flushes it and renames it, relative to the directory's descriptor. `back`:
/// a rollback, each decision as OnRollback turns it.
ConffileOutcome ApplyConffiles(std::vector<Conffile>& files, int pkg, bool back = false);

/// After a rollback: the host's own file copied back (from the descriptor Note kept) where the new
/// version was written, with its mode, and the .dist files gone.
void UndoConffiles(const std::vector<Conffile>& files);

}  // namespace deploy
