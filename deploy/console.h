#pragma once

// deploy's own lines: on the terminal (standard output, or standard error for warnings and
// whenever standard output is kept for JSON) and in this deploy's log, each line starting
// "deploy: " there.

#include <string>

namespace deploy {

class Console {
 public:
  explicit Console(bool json) : json_(json) {}

  /// Lines from now on also go to the log open at `fd` (appending; not owned).
  void SetLog(int fd) { log_ = fd; }
  /// "deploy: TEXT" on standard output (standard error with JSON).
  void Say(const std::string& text);
  /// "deploy: TEXT" on standard error.
  void Warn(const std::string& text);
  /// The last line printed: what the status record keeps.
  const std::string& LastLine() const { return last_; }

 private:
  void Put(int fd, const std::string& text);
  bool json_;
  int log_ = -1;
  std::string last_;
};

}  // namespace deploy
