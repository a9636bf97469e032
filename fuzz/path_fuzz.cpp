// Fuzz target for lexical path handling: PathClean, PathJoin, PathDir and PathBase.
//
// Input layout: the bytes up to the first NUL are path `a`, the rest is path `b` (a path
// cannot hold a NUL byte, so the split loses nothing a caller could pass).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/path.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view in, std::string_view out) {
  std::fprintf(stderr, "path_fuzz: %s\n  input:  \"%.*s\"\n  result: \"%.*s\"\n", what,
               static_cast<int>(in.size()), in.data(), static_cast<int>(out.size()), out.data());
  std::abort();
}

void Check(bool ok, const char* what, std::string_view in, std::string_view out) {
  if (!ok) Fail(what, in, out);
}

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    elems.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return elems;
}

// The properties every cleaned path has, whatever `in` was.
void CheckClean(std::string_view in) {
  const std::string c = apputil::PathClean(in);
  Check(!c.empty(), "empty result", in, c);
  Check(apputil::PathClean(c) == c, "not idempotent", in, c);
  const bool rooted = !in.empty() && in.front() == '/';
  Check((c.front() == '/') == rooted, "rootedness changed", in, c);
  Check(c.size() <= std::max<size_t>(in.size(), 1), "result longer than the input", in, c);
  if (c == "/" || c == ".") return;
  Check(c.back() != '/', "trailing slash", in, c);
  Check(c.find("//") == std::string::npos, "\"//\" in result", in, c);
  std::vector<std::string_view> elems = Elements(rooted ? std::string_view(c).substr(1) : c);
  bool leading_dotdots = !rooted;
  for (std::string_view e : elems) {
    Check(!e.empty(), "empty element", in, c);
    Check(e != ".", "\".\" element", in, c);
    if (e == "..") {
      Check(!rooted, "\"..\" in a rooted result", in, c);
      Check(leading_dotdots, "\"..\" after a name", in, c);
    } else {
      leading_dotdots = false;
    }
  }
  // Every element of the result is an element of the input: cleaning only removes.
  std::vector<std::string_view> in_elems = Elements(in);
  size_t at = 0;
  for (std::string_view e : elems) {
    if (e == "..") continue;
    while (at < in_elems.size() && in_elems[at] != e) ++at;
    Check(at < in_elems.size(), "element not taken from the input in order", in, c);
    ++at;
  }
}

void CheckDirBase(std::string_view in) {
  const std::string c = apputil::PathClean(in);
  const std::string dir = apputil::PathDir(in), base = apputil::PathBase(in);
  Check(apputil::PathClean(dir) == dir, "PathDir not clean", in, dir);
  Check(!base.empty(), "empty PathBase", in, base);
  Check(base == "/" || base.find('/') == std::string::npos, "slash in PathBase", in, base);
  Check((base == "/") == (c == "/"), "PathBase \"/\" for a path not the root", in, base);
  const bool rooted = !in.empty() && in.front() == '/';
  Check((dir.front() == '/') == rooted, "PathDir changes rootedness", in, dir);
  // Dir and base of a cleaned path join back to it.
  if (c != "/") {
    const std::string joined = apputil::PathJoin(apputil::PathDir(c), apputil::PathBase(c));
    Check(joined == c, "PathJoin(PathDir, PathBase) is not the path", in, joined);
  }
}

void CheckJoin(std::string_view a, std::string_view b) {
  const std::string j = apputil::PathJoin(a, b);
  const std::string both = std::string(a) + "/" + std::string(b);
  if (a.empty() && b.empty()) {
    Check(j.empty(), "two empty elements do not give \"\"", both, j);
  } else if (a.empty()) {
    Check(j == apputil::PathClean(b), "empty first element not left out", both, j);
  } else if (b.empty()) {
    Check(j == apputil::PathClean(a), "empty second element not left out", both, j);
  } else {
    Check(j == apputil::PathClean(both), "PathJoin is not PathClean(a + \"/\" + b)", both, j);
    // Cleaning the first part beforehand changes nothing.
    Check(apputil::PathJoin(apputil::PathClean(a), b) == j, "cleaning a first changes the join",
          both, j);
  }
  // A rooted a keeps the join rooted and inside "/"; b cannot make it climb above the root.
  if (!a.empty() && a.front() == '/') {
    Check(j.front() == '/', "join of a rooted path is not rooted", both, j);
    Check((j + "/").find("/../") == std::string::npos, "\"..\" in the join of a rooted path", both,
          j);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view a = in.substr(0, nul);
  const std::string_view b =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  for (std::string_view p : {a, b}) {
    CheckClean(p);
    CheckDirBase(p);
  }
  CheckJoin(a, b);
  CheckJoin(b, a);
  return 0;
}
