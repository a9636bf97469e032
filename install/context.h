#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "apputil/error.h"
#include "install/status.h"
#include "install/uninstall.h"
#include "install/workdir.h"

namespace install {

/// Everything a run derives at start-up, and what the phases share: the status record, and the
/// owners of the work directory, the status file and the uninstall list.
struct Context {
  std::string base_dir;     ///< absolute, cleaned package root
  size_t base_len = 0;      ///< bytes of base_dir cut off package paths to get target paths
  mode_t umask = 0;         ///< the process's file-creation mask, read once at start-up
  std::string app_name;     ///< last element of base_dir
  std::string backup_name;  ///< the configuration archive's name in the work directory
  std::string backup_file;  ///< its path, for messages
  std::string json_name;    ///< the status file's name in the work directory
  std::string version_file;
  std::string service_script;
  Loger loger;
  WorkDir work;             ///< held from start-up on (OpenWorkDir)
  StatusFile status;        ///< json_name in `work`
  UninstallList uninstall;  ///< "/usr/local/uninstall/" + app_name

  /// The control file `name` in the package root.
  std::string Control(const char* name) const;
};

/// Prints the status document of `ctx.loger`, after `said`, and rewrites the status file with it.
inline void write_json_tofile(Context& ctx, std::string_view said = {}) {
  ctx.status.Write(ctx.loger, said);
}

/// Records `path` in the uninstall list (UninstallList::Record).
inline apputil::Status record_install_file(Context& ctx, const std::string& path) {
  return ctx.uninstall.Record(path);
}

/// Gives the process what the run relies on, whatever its caller left: each of the standard
/// descriptors that is closed is opened on the null device, SIGCHLD is back to its default (an
/// ignored SIGCHLD would let children be reaped behind the runner's back) and SIGPIPE is ignored.
void PrepareProcess();

/// Derives the run's values from the invocation path `argv0` and counts the package's files. An
/// error when argv0 is relative and the working directory cannot be determined.
apputil::Status StartUp(const std::string& argv0, Context& ctx);

/// Whether every control list that exists ("kill_list", "back_list", "remove_list") can be
/// opened; the error is the one its phase would stop with.
apputil::Status CheckControlLists(const Context& ctx);

/// Holds the work directory (WorkDir::Open on kWorkDir, or `path`) in `ctx.work` and ties the
/// status file to it.
apputil::Status OpenWorkDir(Context& ctx, const std::string& path = kWorkDir);

}  // namespace install
