#pragma once

// Processes left running code that a run replaced or removed.

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace deploy {

struct StaleProcess {
  pid_t pid = 0;
  std::string name;  ///< its command name (/proc/PID/comm)
  std::string path;  ///< the replaced file it still runs or maps
};

/// Every process but this one whose executable or a mapped file is one of `paths` (absolute) and
/// is no longer the file at that path: removed or replaced (marked deleted in /proc/PID/exe or
/// /proc/PID/maps), or another file than the one now there. One entry per process and path, in
/// process order.
std::vector<StaleProcess> FindStale(const std::set<std::string>& paths);

}  // namespace deploy
