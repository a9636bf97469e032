#pragma once

// The package store (/opt/pkg or --dir), acted on through its descriptor: APP and APP.previous,
// the work areas .deploy.XXXXXX of running deploys, and what killed deploys left.

#include <cstddef>
#include <string>
#include <vector>

#include "apputil/error.h"
#include "apputil/fd.h"
#include "deploy/verify.h"

namespace deploy {

/// Removes `name` in directory `dir` and, for a directory, everything below it, never following
/// a link. 0 or the first errno.
int RemoveTree(int dir, const std::string& name);

/// Moves `from` in directory `fd` to `to` in directory `td`, replacing nothing that is there. A
/// directory the file system cannot rename (an overlay's lower layer) is copied, owners, modes and
/// links kept, and the original removed. 0 or the errno.
int Move(int fd, const std::string& from, int td, const std::string& to);

/// True when `name` exists in `dir` (a link counts, whatever it leads to).
bool Present(int dir, const std::string& name);
/// True when `name` in `dir` is a directory and not a link.
bool IsDir(int dir, const std::string& name);

/// The work areas of deploys that were killed (.deploy.*), and the older kind (.APP.XXXXXX),
/// except `keep`.
void RemoveLeftovers(int store, const std::string& keep);

/// A fresh work area .deploy.XXXXXX in the store, mode 0700.
apputil::Status NewWork(int store, std::string& name, apputil::UniqueFd& fd);

/// What ReadFileAt reads at most by default: a package's MANIFEST, its lists, a record.
inline constexpr size_t kReadLimit = size_t{16} << 20;

/// The whole content of the regular file `name` below `dir` (not following a link as its last
/// element); false when it cannot be read or holds more than `limit` bytes (errno EFBIG then),
/// so a file as large as its owner likes never reaches memory.
bool ReadFileAt(int dir, const std::string& name, std::string& out, size_t limit = kReadLimit);

/// The version in the package directory `name`'s list: "" when there is no package, "0" for a
/// list without a header.
std::string PackageVersion(int store, const std::string& name);

/// Replaces files of the checked new package `fresh` that the current package `cur` holds with
/// the same mode and content (both lists say so and the file is still so) by hard links to those.
void LinkUnchanged(int fresh, int cur, const Manifest& fresh_list, const std::string& cur_list);

}  // namespace deploy

namespace deploy {

// The store's swaps of an application's installed (APP) and previous (APP.previous) package,
// each written once here. The work area `work` takes what leaves the store ("older", "failed").

/// `from` in directory `fd` becomes APP, APP becomes APP.previous (closed to others), and the
/// previous APP.previous goes to work/older. The new package comes in as APP.previous, and the
/// two change places in one step (ExchangePackages): a kill at any point leaves APP either the
/// package installed before or the new one, with the other beside it as APP.previous (which a
/// deploy finding the record "in progress" puts back). On failure what moved is put back.
apputil::Status SwapPackage(int store, const std::string& app, int fd, const std::string& from,
                            int work);
/// Undoes SwapPackage: APP and APP.previous change places in one step, then the failed package
/// goes to work/failed and work/older becomes APP.previous again.
apputil::Status RestorePackage(int store, const std::string& app, int work);
/// APP and APP.previous change places, in one step where the file system can (APP.previous
/// becomes APP when there is no APP; work/current holds APP meanwhile where it cannot).
apputil::Status ExchangePackages(int store, const std::string& app, int work);

}  // namespace deploy
