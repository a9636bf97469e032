// The decide pass: what a verified package asks of this host, from facts alone.

#include "deploy/passes.h"
#include "deploy/version.h"

namespace deploy {

Plan Decide(const Facts& f) {
  if (f.same_list) {
    // The record names the list of the last run that completed and passed its health check.
    return !f.force && f.healthy && !f.installer_running ? Plan::kUnchanged : Plan::kAgain;
  }
  if (!f.installed.empty() && !f.allow_downgrade && CompareVersions(f.version, f.installed) < 0) {
    return Plan::kDowngrade;
  }
  return Plan::kNew;
}

}  // namespace deploy
