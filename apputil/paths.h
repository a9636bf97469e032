#pragma once

#include <string>

// The fixed places of the system the installer keeps its records in, known alike to the
// installer, which writes them, and to deploy, which reads, mends and removes them.

namespace apputil {

/// Where the installer keeps its status file, its lock and the configuration archive.
inline constexpr const char* kWorkDir = "/tmp/databack";
/// The installer's lock in the work directory, held for the whole of a run.
inline constexpr const char* kWorkLock = "lock";
/// The lists of what each application's installs put on the system, one file per application.
inline constexpr const char* kUninstallDir = "/usr/local/uninstall";
/// The installed version of each application, one file per application.
inline constexpr const char* kVersionDir = "/usr/local/version";
/// Where each application's service script lies.
inline constexpr const char* kServiceDir = "/etc/init.d";

/// The application `app`'s uninstall list.
inline std::string UninstallListPath(const std::string& app) {
  return std::string(kUninstallDir) + "/" + app;
}
/// The file holding the application `app`'s installed version.
inline std::string VersionFilePath(const std::string& app) {
  return std::string(kVersionDir) + "/" + app;
}
/// The application `app`'s service script.
inline std::string ServiceScriptPath(const std::string& app) {
  return std::string(kServiceDir) + "/" + app;
}
/// The name of the application `app`'s status document in the work directory.
inline std::string StatusName(const std::string& app) { return "json-" + app; }

}  // namespace apputil
