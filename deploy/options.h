#pragma once

// deploy's command line, parsed once for every mode.

#include <string>
#include <vector>

namespace deploy {

enum class Mode {
  kInstall,
  kRollback,
  kStatus,
  kManifest,
  kHelp,
  kRemove,  ///< --remove APP
  kVerify,  ///< --verify APP
  kFiles,   ///< --files APP
  kOwner,   ///< --owner PATH
  kUnpack,  ///< --unpack TARBALL
};

struct Options {
  Mode mode = Mode::kInstall;
  bool check = false;  ///< the run sealed in a throwaway root
  bool diff = false;   ///< with check: unified diffs too
  bool allow_unsigned = false;
  bool allow_downgrade = false;  ///< a version older than the installed one may be installed
  /// The sealed run of --check: the outcome goes to standard output encoded for the preview
  /// (EncodeOutcome), every message to standard error.
  bool sealed = false;
  bool force = false;
  bool strict = false;
  bool json = false;
  bool purge = false;            ///< with --remove: edited configuration files go too
  bool force_overwrite = false;  ///< install over files a Debian package or application owns
  std::string dir = "/opt/pkg";  ///< the package store
  unsigned wait = 600;           ///< seconds for the host lock and the installer's lock
  std::string health;            ///< a shell command; "" for the package's own health
  unsigned health_timeout = 60;
  unsigned health_interval = 1;  ///< seconds between tries of a failing health check
  unsigned stop_timeout = 30;    ///< the package's stop and start steps' time limit
  unsigned timeout = 1800;       ///< the installer run's time limit
  std::string version;           ///< with --manifest
  std::string conffiles;         ///< with --manifest: a file naming configuration files
  std::string arg;               ///< the package tarball, the application, or the package directory
  /// The options as given, without --check (the sealed run's own command line, minus the
  /// argument).
  std::vector<std::string> passed;
};

/// What parsing gave: options, or a complaint ("" for a bare usage error) that goes before the
/// usage text.
struct Parsed {
  Options options;
  bool ok = true;
  std::string complaint;
};

Parsed ParseOptions(const std::vector<std::string>& args);

/// The usage text, ending with a newline.
std::string Usage();

}  // namespace deploy
