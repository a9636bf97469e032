#include "deploy/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../tests/temp_dir.h"
#include "apputil/fd.h"

namespace deploy {
namespace {

namespace fs = std::filesystem;

// A run's log opened, `text` written to it and closed as a run that changed something, or not.
std::string Deploy(int state, bool unchanged, const std::string& text) {
  Log log;
  EXPECT_EQ(OpenLog(state, "app", log), "");
  const std::string name = log.path.substr(log.path.rfind('/') + 1);
  EXPECT_EQ(write(log.fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(CloseLog(state, "app", unchanged, text, log), "");
  if (unchanged) {
    EXPECT_EQ(log.path, std::string(kStateDir) + "/log/app-unchanged.log");
  }
  return name;
}

int CountRunLogs(const TempDir& t) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(t / "log")) {
    const std::string name = e.path().filename().string();
    if (name != "app.log" && name != "app-unchanged.log") ++n;
  }
  return n;
}

TEST(Logs, UnchangedRunsNeverRotateAwayTheLogOfAChange) {
  TempDir t;
  apputil::UniqueFd state(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string update = Deploy(state.Get(), false, "deploy: app 2.0 installed");
  for (int i = 0; i < 8; ++i) Deploy(state.Get(), true, "deploy: app 2.0 unchanged");
  EXPECT_EQ(ReadFile(t / ("log/" + update)), "deploy: app 2.0 installed");
  EXPECT_EQ(fs::read_symlink(t / "log/app.log").string(), update) << "APP.log leads to the change";
  EXPECT_EQ(CountRunLogs(t), 1) << "an unchanged run keeps no log of its own";
  const std::string lines = ReadFile(t / "log/app-unchanged.log");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 8);
  EXPECT_TRUE(lines.ends_with("Z deploy: app 2.0 unchanged\n")) << lines;

  // Runs that change something: the last five kept, the newest led to.
  std::string last;
  for (int i = 0; i < 7; ++i)
    last = Deploy(state.Get(), false, "deploy: change " + std::to_string(i));
  EXPECT_EQ(CountRunLogs(t), kKeptLogs);
  // Within a second a freed name is taken again: the update's log is judged by what it holds.
  EXPECT_NE(ReadFile(t / ("log/" + update)), "deploy: app 2.0 installed");
  EXPECT_EQ(fs::read_symlink(t / "log/app.log").string(), last);
}

TEST(Logs, TheUnchangedLogIsBounded) {
  TempDir t;
  apputil::UniqueFd state(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < kUnchangedLines + 5; ++i) {
    Deploy(state.Get(), true, "deploy: app 1.0 unchanged #" + std::to_string(i));
  }
  const std::string lines = ReadFile(t / "log/app-unchanged.log");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), kUnchangedLines);
  EXPECT_NE(lines.find("unchanged #5\n"), std::string::npos) << "the oldest kept";
  EXPECT_EQ(lines.find("unchanged #4\n"), std::string::npos) << "older ones gone";
  EXPECT_EQ(CountRunLogs(t), 0);
  // No earlier log to lead to: APP.log leads to the unchanged runs' log.
  EXPECT_EQ(fs::read_symlink(t / "log/app.log").string(), "app-unchanged.log");
}

}  // namespace
}  // namespace deploy
