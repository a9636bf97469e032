/*
 * Pins what other programs and processes rely on in deploy's results: the ending table, the exit
 * statuses, the JSON text and the encoded form. The table is compared with the Python module's
 * source text and then checked against the Ending enum and RowOf, so the order of kEndings
 * matters. The remaining tests build an Outcome with EndWith, set its fields by hand and look at
 * what Status, ToJson, EncodeOutcome and DecodeOutcome make of it.
 */
#include "deploy/outcome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace deploy {
namespace {

// The Ansible module reads deploy's results with a table of its own: the two must hold the same
// rows, in the same order.
TEST(Outcome, TableIsTheModules) {
  const std::string path = std::string(REPO_DIR) +
                           "/collections/ansible_collections/installer/fleet/plugins/module_utils/"
                           "deploy_result.py";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string py = text.str();
  const size_t from = py.find("ENDINGS = (");
  ASSERT_NE(from, std::string::npos);
  // The slice ends at the first line that starts with a closing parenthesis, so tuples later in
  // the module are not taken for rows.
  const std::string table = py.substr(from, py.find("\n)", from) - from);
  const std::regex row(R"re(\("([a-z ]+)", (\d+)\))re");
  std::vector<std::pair<std::string, int>> rows;
  for (std::sregex_iterator i(table.begin(), table.end(), row), end; i != end; ++i) {
    rows.emplace_back((*i)[1], std::stoi((*i)[2]));
  }
  std::vector<std::pair<std::string, int>> ours;
  for (const EndingRow& r : kEndings) ours.emplace_back(std::string(r.word), r.status);
  EXPECT_EQ(ours, rows);
}

TEST(Outcome, EveryEndingHasItsOwnRow) {
  std::set<std::pair<std::string_view, int>> seen;
  for (size_t i = 0; i < std::size(kEndings); ++i) {
    // An ending's numeric value must equal its row's index, so a value inserted in the enum needs
    // its row at the same place.
    EXPECT_EQ(static_cast<size_t>(kEndings[i].ending), i) << kEndings[i].word;
    EXPECT_TRUE(seen.insert({kEndings[i].word, kEndings[i].status}).second) << kEndings[i].word;
    EXPECT_EQ(&RowOf(kEndings[i].ending), &kEndings[i]);
  }
}

TEST(Outcome, StatusOfARunAndOfAPreview) {
  struct Case {
    Ending ending;
    int run, preview;
  } cases[] = {
      {Ending::kInstalled, 0, 0},
      {Ending::kInstalledWithErrors, 2, 0},
      {Ending::kRolledBackAfterFault, 4, 0},
      {Ending::kRolledBackSick, 5, 0},
      {Ending::kStopped, 1, 0},
      {Ending::kInterrupted, 130, 0},
      {Ending::kRefused, 3, 3},
  };
  for (const Case& c : cases) {
    Outcome o = EndWith(c.ending, "why");
    EXPECT_EQ(o.Status(), c.run) << o.Word();
    // With checked set, the endings that would fail a run give 0, except a refusal, which keeps
    // its 3.
    o.checked = true;
    EXPECT_EQ(o.Status(), c.preview) << o.Word();
  }
}

// Names and output from outside reach JSON as valid UTF-8 and nothing a parser stops at.
TEST(Outcome, JsonHoldsAnyBytes) {
  Outcome o = EndWith(Ending::kStopped, "app: the step failed:\nline\x1b[31m \xff\xfe \"q\" \\");
  o.app = "app";
  o.errors = {"[Error] \x1b]0;title\x07 \xc3\x28"};
  // The last path stops in the middle of a three-byte UTF-8 sequence; the next line's bytes are
  // valid and must come out unchanged.
  o.stale_processes = {{7, "na\x1bme\xff", "/usr/bin/\xe2\x82"}};
  o.conffiles_kept = {"/etc/\xc3\xa9t\xc3\xa9.conf"};
  const std::string json = ToJson(o);
  for (unsigned char c : json.substr(0, json.size() - 1)) EXPECT_GE(c, 0x20) << json;
  EXPECT_EQ(json.find('\xff'), std::string::npos) << json;
  EXPECT_NE(json.find("\"reason\": \"app: the step failed:\\nline\\u001b[31m \\\\xff\\\\xfe "
                      "\\\"q\\\" \\\\\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("/etc/\xc3\xa9t\xc3\xa9.conf"), std::string::npos) << json;
  EXPECT_NE(json.find("\"rolled_back\": false"), std::string::npos) << json;
}

TEST(Outcome, CrossesTheSealedRunsChannel) {
  Outcome o = EndWith(Ending::kRolledBackAfterFault, "app rolled back to 1: why\nout:put");
  o.warn = false;
  o.app = "app";
  o.version = "1";
  o.log = "/var/lib/deploy/log/app.log";
  o.errors = {"[Error] a", ""};
  o.conffiles_kept = {"/etc/a:b"};
  o.stale_processes = {{12, "d\n", "/usr/bin/d"}};
  const std::string wire = EncodeOutcome(o);
  Outcome back;
  ASSERT_TRUE(DecodeOutcome(wire, back));
  EXPECT_EQ(ToJson(back), ToJson(o));
  EXPECT_EQ(back.warn, o.warn);
  // Each proper prefix is tried, from the empty one to the one a byte short, so a message cut off
  // on the way is not taken for a complete outcome.
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    Outcome part;
    EXPECT_FALSE(DecodeOutcome(wire.substr(0, cut), part)) << cut;
  }
  Outcome bad;
  EXPECT_FALSE(DecodeOutcome("2:99" + wire.substr(wire.find(':') + 2), bad));
  // Bytes after a complete outcome make the whole message invalid.
  EXPECT_FALSE(DecodeOutcome(wire + "1:x", bad));
}

}  // namespace
}  // namespace deploy
