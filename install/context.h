#pragma once

#include <cstddef>
#include <string>

#include "apputil/error.h"
#include "apputil/fd.h"
#include "install/status.h"

namespace install {

/// Where the installer keeps its status file, its lock and the configuration archive.
inline constexpr const char* kWorkDir = "/tmp/databack";

/// Everything a run derives at start-up, plus the state the phases share.
struct Context {
  std::string base_dir;   ///< absolute, cleaned package root
  size_t base_len = 0;    ///< bytes of base_dir cut off package paths to get target paths
  std::string app_name;   ///< last element of base_dir
  std::string work_dir;   ///< kWorkDir
  std::string lock_file;  ///< held by the run under way; a second run stops at once
  std::string backup_file;
  std::string json_file;
  std::string uninstall_file;
  std::string version_file;
  std::string service_script;
  Loger loger;
  bool first_record = true;       ///< cleared by the first uninstall record of the run
  size_t json_length = SIZE_MAX;  ///< length of the status file as last written; SIZE_MAX: unknown
  apputil::UniqueFd run_lock;     ///< lock_file, locked for the whole run

  /// The control file `name` in the package root.
  std::string Control(const char* name) const;
};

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

/// Makes sure the work directory is safe to write as the current user: created 0755 when missing
/// (a failure to create is ignored), then, whoever made it, it must be a real directory owned by
/// the effective user and not writable by group or others. The error names the path and the
/// reason.
apputil::Status PrepareWorkDir(const std::string& path);

/// Takes the run's lock (`ctx.lock_file`, flock), held in `ctx` until the process ends and never
/// handed to children. An error when another run holds it ("another run is in progress") or it
/// cannot be opened; none when the work directory could not be made (the run then has no files
/// there).
apputil::Status LockRun(Context& ctx);

/// Removes what unfinished runs left of this application's archive in `ctx.work_dir`: the
/// companion files named like the archive with "-" and 14 digits.
void RemoveLeftovers(const Context& ctx);

}  // namespace install
