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
  std::string diffs;            ///< with diff: the unified diffs
};

/// Runs `self` with `args` and the tarball in a throwaway root over this machine: a fresh
/// session keyring, no controlling terminal, standard input the null device, output through
/// pipes, every other descriptor closed; its own mount, PID, network and IPC namespaces.
/// Nothing on this machine changes.
PreviewResult Preview(const PreviewRequest& req);

}  // namespace deploy
