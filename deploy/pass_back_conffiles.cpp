// --rollback's configuration files: decided as on an update, but the host's edits and deletions
// made since it ran the version put back stay as they are, and the .dist files the newer
// version left beside them go.

#include <fcntl.h>

#include <cerrno>

#include "apputil/fd.h"
#include "apputil/text.h"
#include "deploy/conffile_decision.h"
#include "deploy/owners.h"
#include "deploy/passes.h"

namespace deploy {

Manifest NoteBackConffiles(Run& run) {
  Manifest newer, back;
  // A package without a readable list has no configuration files to speak of.
  if (ReadStoreManifest(run.store.Get(), run.Prev(), back)) return newer;
  if (ReadStoreManifest(run.store.Get(), run.Cur(), newer)) newer = Manifest{};
  run.conffiles = NoteConffiles(back, newer);
  return newer;
}

void SettleBackConffiles(Run& run, const Manifest& newer) {
  DecideConffiles(run, true);
  apputil::UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) {
    run.con.Warn(run.app + ": " + apputil::Error::Sys("open", "/", errno).Text());
    return;
  }
  std::vector<std::string> failed;
  for (const std::string& path : RemoveNewerDists(root.Get(), newer, failed)) {
    run.con.Say("removed " + apputil::Escaped(path) + ", left by the version rolled back from");
  }
  for (const std::string& why : failed) run.con.Warn(run.app + ": " + apputil::Escaped(why));
}

}  // namespace deploy
