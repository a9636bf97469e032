#pragma once

// Configuration files across an update, decided from the packages' checksum lists: one the host
// never changed takes the new package's version; one the host changed is kept; one changed on
// both sides is kept and the new package's version is written beside it as PATH.dist.

#include <string>
#include <vector>

#include "deploy/verify.h"

namespace deploy {

/// One configuration file of the new package, as the host had it before the installer ran.
struct Conffile {
  std::string rel;       ///< its path in the package (etc/x.conf); on the system "/" + rel
  std::string host_sha;  ///< the host's bytes' SHA-256; "" when the host has none
  std::string host_bytes;
  std::string old_sha;    ///< the installed package's; "" when it shipped none
  std::string new_sha;    ///< the new package's
  bool replaced = false;  ///< the new version was written over the host's
  bool dist = false;      ///< PATH.dist was written
};

/// Before the installer runs: the host's configuration files named by the new list `fresh`, with
/// the installed package's list `installed` (empty when there is none). Each is read through
/// safely opened directories.
std::vector<Conffile> NoteConffiles(const Manifest& fresh, const Manifest& installed);

/// What deciding did: lines to tell, the paths kept beside a .dist, and failures.
struct ConffileOutcome {
  std::vector<std::string> said;
  std::vector<std::string> kept;  ///< "/etc/x.conf" kept with "/etc/x.conf.dist" beside it
  std::vector<std::string> failed;
};

/// After the installer's run (its restore done): the new versions from package directory `pkg`
/// (a descriptor) written where the host never changed the file, and PATH.dist where both sides
/// did. Every write goes to a temporary name, is flushed and renamed, relative to the directory's
/// descriptor.
ConffileOutcome ApplyConffiles(std::vector<Conffile>& files, int pkg);

/// After a rollback: the host's own bytes back where the new version was written, and the
/// .dist files gone.
void UndoConffiles(const std::vector<Conffile>& files);

}  // namespace deploy
