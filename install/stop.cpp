#include "install/stop.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "apputil/command.h"
#include "apputil/fs.h"
#include "apputil/listfile.h"
#include "install/output.h"

namespace install {

namespace {

// The process ids in the output of pidof: the words made of digits only, less the installer's
// own, which a list naming it must not stop half way.
std::vector<std::string> Pids(const std::string& out) {
  const std::string self = std::to_string(getpid());
  std::vector<std::string> ids;
  for (const std::string& w : apputil::SplitBlanks(out, " \t\n")) {
    if (w != self &&
        std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c); }))
      ids.push_back(w);
  }
  return ids;
}

}  // namespace

apputil::Status kill_processes(const Context& ctx) {
  const std::string list = ctx.Control("kill_list");
  if (apputil::Exists(list)) {
    auto kill_list = apputil::ReadList(list);
    if (kill_list.error) return kill_list.error;
    for (const std::string& entry : kill_list.entries) {
      Say("kill " + apputil::Shown(entry) + " \n");
      // An entry of several words names several processes.
      std::vector<std::string> pidof = {"pidof", "--"};
      for (std::string& name : apputil::SplitBlanks(entry)) {
        // A name cut short at a NUL byte would name another process.
        if (name.find('\0') == std::string::npos) pidof.push_back(std::move(name));
      }
      std::vector<std::string> ids = Pids(apputil::Mexecv(pidof));
      if (ids.empty()) continue;
      std::vector<std::string> kill = {"kill", "-9", "--"};
      kill.insert(kill.end(), ids.begin(), ids.end());
      apputil::Mexecv(kill);
    }
  }
  if (apputil::Exists(ctx.service_script)) apputil::Mexecv({ctx.service_script, "stop"});
  return std::nullopt;
}

}  // namespace install
