#include "apputil/path.h"

#include <vector>

namespace apputil {

namespace {

// True when cleaning would leave `path` as it is. Leading ".." elements of a relative path are
// left to PathClean, so the answer may be false for a clean path, never true for an unclean one.
// The tree walk joins clean paths with plain names for every file: this spares it the cleaning.
bool IsClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  for (size_t i = path.front() == '/' ? 1 : 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return PathClean(b);
  if (b.empty()) return PathClean(a);
  if (b.find('/') == std::string_view::npos && b != "." && b != ".." && IsClean(a)) {
    std::string s;
    s.reserve(a.size() + 1 + b.size());
    if (a != "/") s = a;
    s += '/';
    s += b;
    return s;
  }
  std::string s(a);
  s += '/';
  s += b;
  return PathClean(s);
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (IsClean(path)) return slash == 0 ? "/" : std::string(path.substr(0, slash));
  return PathClean(path.substr(0, slash + 1));
}

std::string PathBase(std::string_view path) {
  if (IsClean(path) && path != "/") return std::string(path.substr(path.rfind('/') + 1));
  std::string clean = PathClean(path);
  if (clean == "/") return clean;
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

}  // namespace apputil
