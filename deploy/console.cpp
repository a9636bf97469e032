#include "deploy/console.h"

#include <unistd.h>

#include "apputil/fd.h"

namespace deploy {

void Console::Put(int fd, const std::string& text) {
  const std::string line = "deploy: " + text + "\n";
  (void)apputil::WriteAll(fd, line);
  const size_t nl = line.rfind('\n', line.size() - 2);
  last_ = line.substr(nl == std::string::npos ? 0 : nl + 1);
  last_.pop_back();
  if (log_ < 0) return;
  // In the log every line of deploy's starts with its name; the installer's never do.
  std::string logged;
  for (size_t start = 0; start < line.size();) {
    const size_t end = line.find('\n', start);
    if (start > 0) logged += "deploy: ";
    logged.append(line, start, end - start + 1);
    start = end + 1;
  }
  (void)apputil::WriteAll(log_, logged);
}

void Console::Say(const std::string& text) { Put(json_ ? 2 : 1, text); }
void Console::Warn(const std::string& text) { Put(2, text); }

}  // namespace deploy
