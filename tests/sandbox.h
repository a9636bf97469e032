// Throwaway roots for system tests: the installer runs as root against an overlay of this
// machine's "/", inside private mount and PID namespaces, and the test inspects what it changed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

/// What a script printed and how it ended: its exit code, or 128+signal if it was killed.
struct Result {
  std::string out;
  std::string err;
  int status = -1;
};

/// "" when roots work here (root, namespaces, overlay over "/"); else the reason. Probed once.
std::string Unavailable();

/// True when the environment variable CI is "true": there a missing sandbox is a failure.
bool InCi();

/// Host path of the built installer executable (compile definition INSTALLER_PATH).
std::string InstallerPath();

/// The permission bits of `mode` as four octal digits, as Changes() shows them.
std::string Octal(mode_t mode);

/// A throwaway root: the host "/" with a test-prepared layer (setup) and a layer that collects
/// every change made by Run (upper). Paths given to members are absolute paths inside the root
/// and are taken literally: symlinks inside the root are not followed (use real locations).
/// Between calls nothing is mounted; each Prepare/Run mounts in namespaces that die with it.
class Root {
 public:
  /// Creates the layers under a fresh /tmp/installer-sb.XXXXXX; /tmp inside starts empty.
  Root();
  /// Removes the whole temporary tree.
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  /// Writes a file into setup with exactly `mode`; missing parents are created 0755.
  void Write(const std::string& path, std::string_view content, mode_t mode = 0644);
  /// Creates (or re-modes) a directory in setup with exactly `mode`.
  void Mkdir(const std::string& path, mode_t mode = 0755);
  /// Creates (or replaces) a symlink in setup whose text is `target`.
  void Symlink(const std::string& target, const std::string& path);
  /// Copies the host file `host_file` into setup at `path` with exactly `mode`.
  void CopyIn(const std::string& host_file, const std::string& path, mode_t mode = 0644);
  /// Copies the built installer to `pkgdir`/installer in setup, mode 0755.
  void AddInstaller(const std::string& pkgdir);
  /// Runs `script` with /bin/sh in a chroot over host "/" whose only writable layer is setup.
  Result Prepare(const std::string& script);

  /// Runs `script` with /bin/sh -c as root in `cwd`, over setup and host "/", writing to upper.
  /// Fresh /proc, host /dev, a private tmpfs at /run (never a change: the host's /run stays out
  /// and the run's stays in), private mounts, own PID namespace: everything it started is gone
  /// on return. Past the timeout the namespace is killed and err says so.
  Result Run(const std::string& script, const std::string& cwd = "/");
  /// Sets the time after which Run/Prepare kill their namespace (default 120 s).
  void SetTimeout(std::chrono::seconds timeout) { timeout_ = timeout; }

  /// Every entry in upper, sorted by path: "A|M <path> file|dir|special <mode>[ opaque]",
  /// "A|M <path> link -> <text>", "D <path>" (whiteout). M: the path existed below upper.
  std::vector<std::string> Changes() const;
  /// Changes() joined with newlines, for readable failure messages.
  std::string ChangesText() const;
  /// Changes() without directory entries.
  std::vector<std::string> ChangedFiles() const;

  /// Host path of the topmost layer holding `path` (upper, setup, host "/"); "" if hidden/absent.
  std::string HostPath(const std::string& path) const;
  /// Contents of the regular file `path` as the root sees it, or nullopt.
  std::optional<std::string> Read(const std::string& path) const;
  /// Host directory of the layer that collects Run changes.
  std::string Upper() const { return upper_; }
  /// Host directory of the layer prepared by the test.
  std::string Setup() const { return setup_; }

 private:
  Result Exec(const std::string& script, const std::string& cwd, bool prepare);
  std::string Find(const std::string& path, size_t first_layer) const;
  std::vector<std::string> List(bool with_dirs) const;
  std::string MakeParents(const std::string& path);

  std::string base_, setup_, upper_;
  std::chrono::seconds timeout_{120};
};

}  // namespace sandbox

/// In a GoogleTest body: skips the test when roots are unavailable, but fails it on CI.
#define SANDBOX_REQUIRED()                                                                \
  do {                                                                                    \
    if (const std::string sandbox_why = ::sandbox::Unavailable(); !sandbox_why.empty()) { \
      if (::sandbox::InCi()) GTEST_FAIL() << "sandbox unavailable: " << sandbox_why;      \
      GTEST_SKIP() << "sandbox unavailable: " << sandbox_why;                             \
    }                                                                                     \
  } while (0)
