// The system tests' prelude: a throwaway root holding a package at /opt/pkg/demo with the built
// installer in it, and the texts a run prints, written as the tests expect them.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "sandbox.h"

inline constexpr const char* kPkg = "/opt/pkg/demo";

/// Prefix of a shell command line that runs the rest as uid 1000, outside every group of root.
inline constexpr const char* kAsUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";

/// Gives `root` what an installed system has for the installer's lists, and the package at kPkg
/// with the built installer in it.
void PrepareSystem(sandbox::Root& root);

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    PrepareSystem(root);
  }

  /// Writes `rel` below the package root.
  void Pkg(const std::string& rel, std::string_view content, mode_t mode = 0644) {
    root.Write(std::string(kPkg) + "/" + rel, content, mode);
  }

  /// Runs the installer by its absolute path (or `script`) inside the root.
  sandbox::Result Install(const std::string& script = "/opt/pkg/demo/installer",
                          const std::string& cwd = "/") {
    return root.Run(script, cwd);
  }

  sandbox::Root root;
};

// ---------------------------------------------------------------------------------------------
// Races tried again and again.

/// How often a race is tried: `min` times at least, then again until `seconds` have passed since
/// the first try, `max` times at most. A slow machine (a sanitized build, a busy runner) so tries
/// the race fewer times instead of running into the time limit of a test or of its root.
struct Tries {
  int min;
  int max;
  int seconds;
};

/// For a loop in the test: `for (Trying t(tries); t.Again();) ...`.
class Trying {
 public:
  explicit Trying(Tries tries) : tries_(tries) {}
  /// Whether another try is due; it is counted.
  bool Again() {
    const bool due =
        made_ < tries_.max && (made_ < tries_.min || std::chrono::steady_clock::now() - start_ <
                                                         std::chrono::seconds(tries_.seconds));
    made_ += due;
    return due;
  }
  int Made() const { return made_; }

 private:
  Tries tries_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int made_ = 0;
};

/// The same loop as a script for Root::Run: `body` (one or more lines) run as often as `tries`
/// says, in the script's own shell, so that an `exit` in it ends the script.
std::string Repeated(const std::string& body, Tries tries);

/// A script's wait for an event, as the shell suites have it: the text of tests/wait_for.sh,
/// which defines `wait_for [SECONDS] COMMAND...` (COMMAND evaluated every 0.1 s until it succeeds
/// or SECONDS, 30 when not given, have passed by the clock; false when it never succeeded).
std::string WaitFor();

// ---------------------------------------------------------------------------------------------
// What a run prints.

/// The status document for the given values.
std::string Doc(long now, long total, int complete, const std::string& step);
/// The first status write of a run whose package holds `total` files, with its line end.
std::string Started(long total);
/// The last lines of a completed run whose package holds `total` files.
std::string Completed(long total);
/// The status documents printed in `out` ("{...} " lines), in order, without the trailing space.
std::vector<std::string> StatusWrites(const std::string& out);

/// `text` as messages show a name: line feed and carriage return as \n and \r.
std::string Shown(const std::string& text);
std::vector<std::string> Shown(const std::vector<std::string>& texts);
/// The line for the package file installed at the absolute path `target`.
std::string Updated(const std::string& target);
/// The line for the package file that could not be installed at `target`.
std::string CantUpdate(const std::string& target);
/// The line for a temporary copy renamed over `target`, its time stamp written as STAMP.
std::string SafeCopy(const std::string& target);

/// `out` with the 14-digit stamp of every temporary copy's name written as STAMP. A stamp of any
/// other length is left as it is, and so fails the comparison.
std::string Unstamped(const std::string& out);
/// `text` with the local time that starts each fatal line written as TIME.
std::string Untimed(const std::string& text);

/// A run that went all the way: exit 0, nothing on standard error, Completed(total) at the end.
void ExpectCompleted(const sandbox::Result& r, long total);

// ---------------------------------------------------------------------------------------------
// Texts and trees.

bool Has(const std::string& text, const std::string& part);
/// How often `part` occurs in `text`, overlaps included.
size_t Count(const std::string& text, const std::string& part);
/// The lines of `text`, which must end with a line feed (or be empty).
std::vector<std::string> Lines(const std::string& text);
/// Permission bits as four octal digits.
using sandbox::Octal;

/// The lines of `changes` (as Root::Changes gives them) about `path` and below it.
std::vector<std::string> Below(const std::vector<std::string>& changes, const std::string& path);
/// The lines of root.Changes() about `path` and below it.
std::vector<std::string> ChangedBelow(const sandbox::Root& root, const std::string& path);
/// Paths the run wrote that are neither one of `named` nor below or above one of them. The run's
/// own files (status, lock, uninstall list, version marker) are always allowed.
std::vector<std::string> WrittenOutside(const sandbox::Root& root, std::vector<std::string> named);
