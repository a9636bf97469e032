#pragma once

// deploy --check: the whole deploy run sealed in a throwaway root, and what it changed there.

#include <string>
#include <vector>

namespace deploy {

/// One path that differs at the end of the sealed run.
struct Change {
  char mark = 0;     ///< '+' added, '~' content or kind changed, 'm' mode or owner, '-' removed
  std::string path;  ///< absolute, as on this machine
  std::string link;  ///< a link's text for '+' and '~' of a link, else ""
  /// Made while running by the package's scripts and daemons (a pid file, a log, a cache): a path
  /// that no MANIFEST of the application lists, nor its installer's uninstall list, nor the .dist
  /// of a configuration file it ships, and no directory holding one of those.
  bool made = false;
};

struct PreviewRequest {
  std::string self;               ///< this deploy executable (statically linked), bound read-only
  std::string tarball;            ///< the package, bound read-only at its own path; "" for a
                                  ///< rollback of `app`
  std::vector<std::string> args;  ///< deploy's options for the sealed run, without --check
  std::string store;              ///< the package store (--dir)
  std::string app;                ///< the application, when already known ("" else)
  bool diff = false;              ///< also make unified diffs of changed and added text files
};

struct PreviewResult {
  std::string error;     ///< set when the run could not be sealed: nothing ran
  int status = 0;        ///< the sealed deploy's exit status
  std::string output;    ///< what the sealed deploy wrote on standard output (its outcome, encoded)
  std::string messages;  ///< the sealed run's messages, deploy's and the installer's
  std::vector<Change> changes;  ///< sorted by path; deploy's own records and this run's work
                                ///< entries in the store left out
  std::string diffs;            ///< with diff: the unified diffs of the package's changes
  std::string made_diffs;       ///< with diff: those of the changes made while running
};

/// Runs `self` with `args` and the tarball in a throwaway root over this machine: a fresh
/// session keyring, no controlling terminal, standard input the null device, output through
/// pipes, every other descriptor closed; its own mount, PID, network and IPC namespaces.
/// Nothing on this machine changes.
PreviewResult Preview(const PreviewRequest& req);

/// The preview as deploy --check prints it: a line per change of the package ("M PATH", a link's
/// " -> TEXT" after it), then "made while running (N):" and a line per change made while running;
/// with `diff` the package's diffs, then those made while running. Names escaped, one a line.
std::string PreviewText(const PreviewResult& r, bool diff);

}  // namespace deploy
