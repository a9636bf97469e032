/*
 * Lists what a package ships by walking its tree through directory descriptors and sorting the
 * collected paths once at the end.
 */
#include "apputil/package.h"

#include <fcntl.h>

#include <algorithm>

#include "apputil/fd.h"

namespace apputil {

namespace {

void Walk(int dir, const std::string& prefix, std::vector<std::string>& out) {
  // Dir closes the descriptor it owns, so it gets a duplicate and `dir` stays open for the openat
  // calls below.
  Dir d(UniqueFd(fcntl(dir, F_DUPFD_CLOEXEC, 3)));
  std::vector<DirEntry> entries;
  d.List(entries);
  for (const auto& e : entries) {
    const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.kind == Kind::kDir) {
      UniqueFd sub(openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.Valid()) Walk(sub.Get(), rel, out);
    } else if (Ships(e.kind, prefix.empty())) {
      out.push_back(rel);
    }
  }
}

}  // namespace

std::vector<std::string> ShippedPaths(int dir) {
  std::vector<std::string> out;
  Walk(dir, "", out);
  // Walk gives "a/x" before "a-b", as it compares names level by level; in whole paths '-' sorts
  // before '/'.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace apputil
