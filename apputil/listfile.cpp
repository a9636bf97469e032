#include "apputil/listfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "apputil/fd.h"

namespace apputil {

std::vector<std::string> SplitList(std::string_view content) {
  std::vector<std::string> entries;
  while (!content.empty()) {
    size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty()) {
      size_t n = std::min(line.size(), kListPiece);
      entries.emplace_back(line.substr(0, n));
      line.remove_prefix(n);
    }
  }
  return entries;
}

std::vector<std::string> SplitBlanks(std::string_view text, std::string_view blanks) {
  std::vector<std::string> words;
  size_t i = 0;
  while ((i = text.find_first_not_of(blanks, i)) != std::string_view::npos) {
    size_t j = text.find_first_of(blanks, i);
    if (j == std::string_view::npos) j = text.size();
    words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

ListFile ReadList(const std::string& path) {
  ListFile list;
  // O_NONBLOCK: a named pipe without a writer must not hold the caller at open.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    list.error = Error::Sys("open", path, errno);
    return list;
  }
  // Only a regular file is sure to end: a pipe, a device (/dev/zero) or a directory reads as
  // empty.
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return list;
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error: keep what was read
    content.append(buf, static_cast<size_t>(n));
  }
  list.entries = SplitList(content);
  return list;
}

}  // namespace apputil
