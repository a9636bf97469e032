#pragma once

// Throwaway roots: an overlay of this machine's "/" (and of its other file systems with data)
// whose upper layers collect every change, mounted in a private mount namespace and entered
// through bubblewrap (bwrap).
//
// Why bubblewrap and not unshare and chroot by hand: it pivots into the root (no chroot to climb
// out of), makes its own reaper PID 1 of a new PID namespace inside the root, so that /proc/1/root
// is the throwaway root and no host process appears in the fresh /proc, builds a /dev of the
// harmless nodes only, binds read-only recursively, drops capabilities by name and sets
// no_new_privs. Debian's bwrap has no overlay options, hence the overlays mounted here first and
// bound in as "/".

#include <sys/types.h>

#include <string>
#include <vector>

#include "apputil/error.h"

namespace apputil {

/// A file system of this machine overlaid in the root: what the run changed below `point`
/// collects in the host directory `upper`.
struct Layer {
  std::string point;
  std::string upper;
};

/// Gives the calling process a private copy of its mount namespace (nothing mounted afterwards
/// reaches the machine's). Call it in a child process made for the root: the copy lasts as long
/// as the process.
Status UnshareMounts();

/// Mounts at `merged` an overlay of "/" whose upper layer is `upper` (work directory `work`).
/// `lower`, when given, is the upper layer of an earlier root (its work directory
/// `lower`.work): it is stacked over "/" first, as an overlay of its own at `merged`.lower,
/// because the kernel refuses two lower layers of one mount when one lies below the other.
Status MountRoot(const std::string& merged, const std::string& upper, const std::string& work,
                 const std::string& lower = "");

/// Gives every other file system with data (a separate /var, /home, /run...) an overlay of its
/// own at its place under `merged`, upper layers in `scratch`/N/upper, and appends them to
/// `layers`. Kernel file systems, /tmp and `scratch` itself are left out. A file system that
/// cannot be overlaid is named in `notes`: the root shows the directory below it, and what the
/// run writes there lands in the upper layer of "/".
Status MountOthers(const std::string& merged, const std::string& scratch,
                   std::vector<Layer>& layers, std::vector<std::string>& notes);

/// How a root is entered.
enum class RootKind {
  /// What must not reach this machine (a preview): its own network namespace, a /dev of harmless
  /// nodes with a private /dev/shm, a private /tmp, /sys, /proc/sys and /proc/sysrq-trigger
  /// read-only, few capabilities, a session of its own.
  kSealed,
  /// The tests' root, trusted, which stands for this machine: its /dev, /sys (writable) and
  /// network, device nodes usable anywhere, every capability (a test may start a sealed root
  /// inside it), and a private tmpfs at /run (with /run/lock), as a booted system has.
  kHarness,
};

/// The bwrap command line that runs `command` as root inside the root mounted at `merged`: new
/// PID, IPC and UTS namespaces with bwrap's reaper as PID 1, a fresh /proc, working directory
/// `cwd`; everything it started dies with it, and its exit status is the command's. `extra`
/// options (binds of the caller's files, say) come after the root's own mounts.
std::vector<std::string> EnterCommand(const std::string& merged, RootKind kind,
                                      const std::vector<std::string>& extra,
                                      const std::vector<std::string>& command,
                                      const std::string& cwd = "/");

/// Starts `argv` (argv[0] a path; no shell, no PATH search) with environment `env`, sealed from
/// its caller: a fresh session keyring (keyrings belong to no namespace), a new session with no
/// controlling terminal, standard input `in`, output `out` and error `err`, and every other
/// descriptor closed whatever its number. A program that cannot be started exits 127 after
/// writing why on `err`. Sets `pid`; fork's failure is the error.
Status SpawnSealed(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int in, int out, int err, pid_t& pid);

/// Where bwrap lies in PATH; "" when it is not there.
std::string FindBwrap();

/// The reasons, joined, that roots cannot be made here (no bwrap, no overlayfs, no mount, PID or
/// network namespaces, not root); "" when they can.
std::string RootsUnavailable();

}  // namespace apputil
