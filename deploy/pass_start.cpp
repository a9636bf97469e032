// The start pass: the installed package's start step.

#include "deploy/passes.h"

namespace deploy {

std::string Start(Run& run, bool& interrupted) {
  apputil::UniqueFd cur = OpenSub(run.store.Get(), run.Cur());
  run.start_ran = true;
  return PackageStep(run, cur.Get(), run.PathOf(run.Cur()), "start", interrupted);
}

}  // namespace deploy
