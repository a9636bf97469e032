/*
 * Walks a relative path by descriptor: each directory is opened from the one before it, and a link
 * on the way makes the open fail. Elements supplies the names as views into the caller's path,
 * which must outlive them.
 */
#include "deploy/walk.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

namespace deploy {

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view e = path.substr(pos, end - pos);
    if (!e.empty() && e != ".") out.push_back(e);
    pos = end + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string_view>& elements, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < elements.size(); ++i) {
    if (i) out += '/';
    out += elements[i];
  }
  return out;
}

apputil::UniqueFd OpenParent(int root, std::string_view path, std::string& leaf) {
  const auto elements = Elements(path);
  if (elements.empty()) {
    errno = EINVAL;
    return {};
  }
  // A descriptor of its own lets the loop replace and close cur while root stays open for the
  // caller; for a one-element path it is the result.
  apputil::UniqueFd cur(openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; cur.Valid() && i + 1 < elements.size(); ++i) {
    const std::string name(elements[i]);
    cur = apputil::UniqueFd(
        openat(cur.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (cur.Valid()) leaf.assign(elements.back());
  return cur;
}

}  // namespace deploy
