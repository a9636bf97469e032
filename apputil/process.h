#pragma once

// Programs run as owned children: each in a session and process group of its own, held by a
// process descriptor, waited for with a deadline, and ended with its whole group.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "apputil/error.h"
#include "apputil/fd.h"

namespace apputil {

using Clock = std::chrono::steady_clock;

/// How to start a child. Descriptors -1 mean the null device; `err` -1 means the same as `out`.
struct Spawn {
  std::vector<std::string> argv;  ///< argv[0] is a path: no PATH lookup
  std::string dir = "/";          ///< its working directory
  int in = -1;
  int out = -1;
  int err = -1;
  mode_t umask = 022;
};

/// A started child, the leader of its own session and process group. Every other descriptor
/// of the caller is closed in it, its signal mask is empty and its dispositions the defaults.
/// Until Reap() the leader stays a zombie once it ends, so its process group id stays its own.
/// A child still running when this is destroyed is ended with its group.
class Child {
 public:
  enum class Ended { kYes, kDeadline, kInterrupted };

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  /// Starts `spec`; the error names argv[0] when it cannot be started.
  static Status Start(const Spawn& spec, Child& out);

  pid_t Pid() const { return pid_; }
  /// Its process descriptor: readable once the leader has ended (to poll with other descriptors).
  int Handle() const { return pidfd_.Get(); }
  bool Running() const { return pid_ > 0 && !reaped_; }

  /// Waits until the leader ends, `deadline` passes (none: no limit), or `interrupt` (a
  /// descriptor, -1 for none) becomes readable. The leader is not reaped.
  Ended Wait(std::optional<Clock::time_point> deadline, int interrupt = -1);

  /// Ends the whole process group: SIGTERM, up to `grace` for the leader to end, then SIGKILL to
  /// every member left; the leader is then reaped.
  void EndGroup(std::chrono::milliseconds grace);
  /// SIGKILL to every member of the group except the ended leader (which is not reaped).
  void KillRest();

  /// Reaps the ended leader: its exit code, or 128 + the signal that ended it.
  int Reap();

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace apputil
