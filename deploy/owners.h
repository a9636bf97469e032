#pragma once

// Who else holds the paths a package ships: a Debian package (dpkg's file lists) or another
// application of the package store (its MANIFEST). Directories are shared, as dpkg shares them;
// files and links belong to one owner.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/error.h"
#include "deploy/verify.h"

namespace deploy {

/// Longest MANIFEST deploy reads from the store.
inline constexpr size_t kMaxManifest = 16 << 20;
/// Longest line of a dpkg file list that is looked at; a longer one names no path deploy ships.
inline constexpr size_t kMaxListLine = 4096;

/// True when `e` is installed on the system: a directory or link at any depth, a file below the
/// root level (the files at the root are the package's control files). c lines are not.
bool Shipped(const ManifestEntry& e);

/// The system path of a package path: "usr/bin/tool" gives "/usr/bin/tool".
std::string SystemPath(std::string_view rel);

/// The directories "/" leads to by a link of its own, as a merged /usr has them ("/lib" to
/// "/usr/lib"), so that one file named two ways is one path.
class Aliases {
 public:
  /// The links directly below the root directory `root` whose text is a path of plain elements
  /// (no "." or ".."), relative or absolute.
  static Aliases Read(int root);
  /// Builds from pairs of absolute paths ("/lib", "/usr/lib"), for tests and callers that know.
  explicit Aliases(std::map<std::string, std::string> links = {}) : links_(std::move(links)) {}

  /// `path` (absolute, cleaned) with a first element that is such a link replaced by where it
  /// leads: "/lib/x/libc.so.6" gives "/usr/lib/x/libc.so.6"; any other path as it is.
  std::string Canonical(std::string_view path) const;

 private:
  std::map<std::string, std::string> links_;
};

/// An owner of a path besides the application in hand.
struct Owner {
  enum class Kind { kDebian, kApplication };
  Kind kind;
  std::string name;  ///< the Debian package ("libfoo:amd64" as its list names it) or application
  friend bool operator==(const Owner&, const Owner&) = default;
};

/// The owners of some system paths, looked up once.
struct Owners {
  /// Each path asked about that somebody lists (canonical, see Aliases), with its owners in the
  /// order found: Debian packages by list name, then applications by name.
  std::map<std::string, std::vector<Owner>> of;
  /// Lists that could not be read (a line each, as Error::Text gives it): their packages' paths
  /// are not known, which callers take as owned by nobody.
  std::vector<std::string> unread;

  /// The owners of `path` (absolute), canonical or not; empty when nobody lists it.
  const std::vector<Owner>& Of(const std::string& path, const Aliases& aliases) const;
};

/// The owners of the `wanted` system paths among the file lists of dpkg's database below `root`
/// (var/lib/dpkg/info/*.list, multiarch names such as libfoo:amd64.list included; none when the
/// directory is missing, or `root` is -1) and the MANIFESTs of the applications in the package
/// store `store` (a descriptor; -1 for none) other than `self`. Each list is read streamed, line by
/// line, and only the paths asked about are kept, so the memory used follows `wanted`, not the
/// lists. Paths are compared after Aliases::Canonical. A list that cannot be read is noted in
/// `unread`.
Owners FindOwners(int root, int store, std::string_view self, const std::set<std::string>& wanted,
                  const Aliases& aliases);

/// The applications in the package store `store`: its directories (or root's links to them)
/// with an application's name, leaving out the previous packages (APP.previous) and work areas.
std::vector<std::string> StoreApps(int store);

/// The MANIFEST of application `app` in the package store `store`, read to at most
/// kMaxManifest bytes, never through a link at its last element, and parsed. An error naming
/// STORE-relative APP/MANIFEST when it is missing, too long or malformed.
apputil::Status ReadStoreManifest(int store, const std::string& app, Manifest& out);

/// A file or link the package would install over what somebody else owns.
struct Conflict {
  std::string path;  ///< the system path, as the package names it
  Owner owner;       ///< the first owner found
};

/// The files and links of `m` that a Debian package or another application lists, in the
/// MANIFEST's order (directories are shared and never conflict). `owners` came from
/// FindOwners over ConflictPaths(m).
std::vector<Conflict> Conflicts(const Manifest& m, const Owners& owners, const Aliases& aliases);

/// The system paths of the files and links `m` ships, canonical: what Conflicts asks about.
std::set<std::string> ConflictPaths(const Manifest& m, const Aliases& aliases);

/// As ConflictPaths, leaving out what the installed version of the same application (its
/// MANIFEST `installed`, empty for none) already ships: an update never conflicts with itself.
std::set<std::string> NewConflictPaths(const Manifest& m, const Manifest& installed,
                                       const Aliases& aliases);

/// "the Debian package PKG" or "the application OTHER", the name escaped for a terminal.
std::string OwnerText(const Owner& o);

/// "PATH belongs to the Debian package PKG; --force-overwrite installs over it", or "... to the
/// application OTHER; ...", the names escaped for a terminal (Console puts "deploy: " before it).
std::string ConflictText(const Conflict& c);

}  // namespace deploy
