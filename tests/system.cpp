/*
 * Supplies both sides of the system tests' comparisons: the text a run should print, and a run's
 * real output and changes cut down to what can be compared. Expected lines build on each other,
 * with Started and Completed wrapping Doc, and Updated and CantUpdate passing names through Shown.
 * Real output goes through Unstamped or Untimed first, since clock times differ from run to run.
 * PrepareSystem must come before the installer is run in a root.
 */
#include "system.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "read_file.h"

void PrepareSystem(sandbox::Root& root) {
  root.Mkdir("/usr/local/uninstall");
  root.Mkdir("/usr/local/version");
  root.AddInstaller(kPkg);
}

std::string WaitFor() { return ReadFile(WAIT_FOR_SH) + "\n"; }

// Follows the rule of Trying::Again in shell: with {20, 200, 30} the clock is ignored for the
// first 20 tries, then checked before each further one up to 200. A `continue` in `body` would
// skip the counting line at the end.
std::string Repeated(const std::string& body, Tries tries) {
  const std::string made = "$tries_made";
  return "tries_made=0; tries_until=$(($(date +%s) + " + std::to_string(tries.seconds) + "))\n" +
         "while [ " + made + " -lt " + std::to_string(tries.max) + " ] && { [ " + made + " -lt " +
         std::to_string(tries.min) + " ] || [ \"$(date +%s)\" -lt \"$tries_until\" ]; }; do\n" +
         body + "\ntries_made=$((tries_made + 1))\ndone\n";
}

// `step` goes in unescaped, so it must hold no quote or backslash.
std::string Doc(long now, long total, int complete, const std::string& step) {
  return "{\"now\":" + std::to_string(now) + ",\"total\":" + std::to_string(total) +
         ",\"complete\":" + std::to_string(complete) + ",\"reboot\":0,\"error\":\"\",\"step\":\"" +
         step + "\",\"description\":\"\"}";
}

std::string Started(long total) { return Doc(0, total, 0, "clean base space") + " \n"; }

// `now` equals `total` here even when some files failed or were skipped along the way.
std::string Completed(long total) {
  return Doc(total, total, 1, "update sys app") + " \ninstall complete!!!\n";
}

std::vector<std::string> StatusWrites(const std::string& out) {
  std::vector<std::string> docs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The trailing space marks a status line; it is cut off so that the result compares equal to
    // Doc().
    if (line.size() > 2 && line.front() == '{' && line.back() == ' ') {
      docs.push_back(line.substr(0, line.size() - 1));
    }
  }
  return docs;
}

std::string Shown(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  return out;
}

std::vector<std::string> Shown(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(Shown(t));
  return out;
}

std::string Updated(const std::string& target) {
  return "[OK] update " + Shown(kPkg + target) + " -> " + Shown(target) + "\n";
}

std::string CantUpdate(const std::string& target) {
  return "[Error] can't update " + Shown(kPkg + target) + " -> " + Shown(target) + "\n";
}

std::string SafeCopy(const std::string& target) {
  return "[OK]: safe copy " + target + "-STAMP to " + target + "\n";
}

std::string Unstamped(const std::string& out) {
  // The hyphen before and the " to /" after pin the length, so 13 or 15 digits do not match.
  static const std::regex stamp(R"(-\d{14} to /)");
  return std::regex_replace(out, stamp, "-STAMP to /");
}

std::string Untimed(const std::string& text) {
  static const std::regex time(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, time, "TIME ");
}

void ExpectCompleted(const sandbox::Result& r, long total) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with(Completed(total)))
      << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moving on by one character, not by the length of `part`, finds "aa" twice in "aaa".
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  // getline gives the same line with or without a final line feed, so a cut-off last line would go
  // unnoticed without this check.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "last line not ended";
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Below(const std::vector<std::string>& changes, const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : changes) {
    // In "M /srv/keep dir 0750" the path starts at 2 and the next space is at 11, which gives 9
    // characters.
    const std::string p = line.substr(2, line.find(' ', 2) - 2);
    // The added slash keeps /srv/x11 from counting as below /srv/x.
    if (p == path || p.rfind(path + "/", 0) == 0) out.push_back(line);
  }
  return out;
}

std::vector<std::string> ChangedBelow(const sandbox::Root& root, const std::string& path) {
  return Below(root.Changes(), path);
}

std::vector<std::string> WrittenOutside(const sandbox::Root& root, std::vector<std::string> named) {
  named.insert(named.end(), {"/tmp/databack/json-demo", "/tmp/databack/lock",
                             "/usr/local/uninstall/demo", "/usr/local/version/demo"});
  std::vector<std::string> outside;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.Upper())) {
    const std::string p = e.path().string().substr(root.Upper().size());
    const bool ok = std::any_of(named.begin(), named.end(), [&](const std::string& n) {
      // The last test allows parents: /usr/local shows up merely because /usr/local/version/demo
      // was written.
      return p == n || p.rfind(n + "/", 0) == 0 || n.rfind(p + "/", 0) == 0;
    });
    if (!ok) outside.push_back(p);
  }
  return outside;
}
