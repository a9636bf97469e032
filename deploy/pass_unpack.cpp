// The unpack pass: the tarball into the work area, verified as it is read (its signed MANIFEST
// first, then each entry only as that list says), and the application it holds.

#include <fcntl.h>
#include <sys/stat.h>

#include "apputil/text.h"
#include "deploy/passes.h"
#include "deploy/store.h"

namespace deploy {

Made<Unpacked> Unpack(Run& run, const std::string& tarball) {
  Made<Unpacked> m;
  const std::string t = apputil::Escaped(tarball);
  if (mkdirat(run.work.Get(), "tree", 0700) != 0) {
    m.error = Failed(apputil::Escaped(run.PathOf(run.work_name)) + ": cannot be written");
    return m;
  }
  Unpacked& u = m.value;
  u.tree = OpenSub(run.work.Get(), "tree");
  auto keys = LoadKeys();
  if ((m.error = std::move(keys.error))) return m;
  UnpackLimits limits;
  limits.allow_unsigned = run.o.allow_unsigned;
  auto unpacked = UnpackVerified(tarball, u.tree.Get(), keys.value, limits, u.pkg);
  run.app = u.pkg.app;
  if (!run.app.empty()) {
    if ((m.error = OpenLog(run))) return m;
  }
  if (unpacked) {
    const std::string why = apputil::Escaped(unpacked->reason);
    m.error = unpacked->op == "refuse" ? Refused(t + ": " + why)
              : unpacked->op == "space"
                  ? Failed(t + ": " + why)
                  : Refused(t + ": cannot be unpacked: " + apputil::Escaped(unpacked->Text()));
    return m;
  }
  u.dir = OpenSub(u.tree.Get(), run.app);
  u.shown = run.PathOf(run.work_name) + "/tree/" + run.app;
  return m;
}

}  // namespace deploy
