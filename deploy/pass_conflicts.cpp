// The conflict pass: before anything changes, the files and links a package ships that a Debian
// package or another application already lists, as dpkg refuses them.

#include <fcntl.h>

#include <cerrno>

#include "apputil/fd.h"
#include "apputil/text.h"
#include "deploy/owners.h"
#include "deploy/passes.h"

namespace deploy {

Stop CheckConflicts(Run& run, const Manifest& m, const Manifest& installed) {
  apputil::UniqueFd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return Failed(apputil::Error::Sys("open", "/", errno).Text());
  const Aliases aliases = Aliases::Read(root.Get());
  const Owners owners = FindOwners(root.Get(), run.store.Get(), run.app,
                                   NewConflictPaths(m, installed, aliases), aliases);
  for (const std::string& why : owners.unread) {
    run.con.Warn("warning: " + apputil::Escaped(why) + ": its paths are taken as nobody's");
  }
  const std::vector<Conflict> found = Conflicts(m, owners, aliases);
  if (found.empty()) return std::nullopt;
  if (run.o.force_overwrite) {
    for (const Conflict& c : found) {
      run.con.Warn(apputil::Escaped(c.path) + " belongs to " + OwnerText(c.owner) +
                   "; installing over it (--force-overwrite)");
    }
    return std::nullopt;
  }
  // Each path a line of its own; the last ends the run, so that one conflict is one line.
  for (size_t i = 0; i + 1 < found.size(); ++i) run.con.Warn(ConflictText(found[i]));
  return EndWith(Ending::kRefused, ConflictText(found.back()));
}

}  // namespace deploy
