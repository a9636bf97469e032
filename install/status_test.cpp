/*
 * Checks the status document and the file that holds it. The document tests compare StatusDocument
 * with fixed strings, then with LibraryDocument, which builds the same record through the JSON
 * library, over chosen, exhaustive and random texts. The file tests write through a StatusFile in
 * a temporary directory and read the result back by path, expecting exactly what StatusDocument
 * returns.
 */
#include "install/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "../tests/temp_dir.h"
#include "apputil/dir.h"

namespace install {
namespace {

// The document as the JSON library writes the same record: the reference for the hand-built one.
std::string LibraryDocument(const Loger& l) {
  // The ordered variant keeps keys as inserted; the plain json type would sort them, and the byte
  // comparison would fail.
  nlohmann::ordered_json doc;
  doc["now"] = l.Now;
  doc["total"] = l.Total;
  doc["complete"] = l.Complete;
  doc["reboot"] = l.Reboot;
  doc["error"] = l.Error;
  doc["step"] = l.Step;
  doc["description"] = l.Description;
  // An indent of -1 gives the compact form, and false leaves non-ASCII bytes unescaped. With the
  // default strict handler, invalid UTF-8 would throw instead of becoming U+FFFD.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(StatusTest, DocumentBytes) {
  Loger l;
  l.Total = 12;
  l.Step = "clean base space";
  EXPECT_EQ(
      StatusDocument(l),
      R"({"now":0,"total":12,"complete":0,"reboot":0,"error":"","step":"clean base space","description":""})");
  l.Now = 12;
  l.Complete = 1;
  l.Step = "update sys app";
  EXPECT_EQ(
      StatusDocument(l),
      R"({"now":12,"total":12,"complete":1,"reboot":0,"error":"","step":"update sys app","description":""})");
  l.Now = -1;
  l.Total = INT64_MAX;
  // The first 40 bytes end just after the 19 digits of INT64_MAX and the start of the next key.
  EXPECT_EQ(StatusDocument(l).substr(0, 40), R"({"now":-1,"total":9223372036854775807,"c)");
}

// Whatever the texts hold, the document is byte for byte what the JSON library makes of it.
TEST(StatusTest, DocumentAsTheJsonLibraryWritesIt) {
  const std::string texts[] = {
      "",
      "update sys app",
      "say \"hi\"",
      "back\\slash /slash",
      "tab\there\nline\r \b \f",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff\xfe utf-8 \xc3",
      "\xc0\xaf overlong, \xe0\x80\xaf overlong, \xf0\x80\x80\xaf overlong",
      "\xed\xa0\x80 surrogate, \xf4\x90\x80\x80 above U+10FFFF, \xf5\x80 no lead",
      "\xe2\x82x cut short, \x80\xbf lone continuations, \xf0\x9f\x98",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    Loger l;
    l.Now = -7;
    // INT64_MIN has no positive counterpart in 64 bits, so number formatting that simply negates
    // would overflow here.
    l.Total = INT64_MIN;
    l.Complete = 1;
    l.Reboot = INT64_MAX;
    l.Error = text;
    // The added letters move the text off the start and end of the string: a sequence cut short
    // meets the closing quote in Error, but a plain "y" in Description.
    l.Step = "x" + text;
    l.Description = text + "y";
    EXPECT_EQ(StatusDocument(l), LibraryDocument(l));
  }
}

// Every text of one or two bytes, and short texts of the bytes UTF-8 decoding turns on.
TEST(StatusTest, EveryShortTextAsTheJsonLibraryWritesIt) {
  Loger l;
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    // -1 stands for no second byte, so each first byte gives 257 texts, 65792 in all.
    for (int b = -1; b < 256; ++b) {
      std::string t(1, static_cast<char>(a));
      if (b >= 0) t += static_cast<char>(b);
      texts.push_back(t);
    }
  }
  const unsigned char bytes[] = {0x00, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  // The fixed seed yields the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    // Lengths run from 3 to 6 bytes.
    for (size_t n = 3 + rng() % 4; n > 0; --n) t += static_cast<char>(bytes[rng() % sizeof bytes]);
    texts.push_back(t);
  }
  size_t differ = 0;
  for (const std::string& text : texts) {
    l.Error = text;
    // Only the first five differing texts are printed, but all are counted for the check below.
    if (StatusDocument(l) != LibraryDocument(l) && ++differ <= 5)
      ADD_FAILURE() << testing::PrintToString(text);
  }
  EXPECT_EQ(differ, 0u);
}

TEST(StatusTest, FileHoldsTheLastDocumentOnly) {
  TempDir dir;
  apputil::UniqueFd at(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  StatusFile file(at.Get(), "json-demo");
  // Longer than any document here, so bytes left past the new end would show.
  dir.Write("json-demo", std::string(500, 'x'), 0600);
  Loger l;
  l.Total = 3;
  l.Step = "update sys app";
  file.Write(l, "said\n");
  EXPECT_EQ(ReadFile(dir / "json-demo"), StatusDocument(l));  // cut to length
  l.Now = 3;
  file.Write(l);
  EXPECT_EQ(ReadFile(dir / "json-demo"), StatusDocument(l));
  l.Step = "clean base space";  // longer, then shorter again
  file.Write(l);
  EXPECT_EQ(ReadFile(dir / "json-demo"), StatusDocument(l));
  l.Step = "";
  file.Write(l);
  EXPECT_EQ(ReadFile(dir / "json-demo"), StatusDocument(l));

  StatusFile fresh(at.Get(), "json-new");
  fresh.Write(Loger{});
  EXPECT_EQ(ReadFile(dir / "json-new"), StatusDocument(Loger{}));
  // Checked on a file that Write creates, since json-demo already existed with 0600. With a umask
  // of 077, for example, 0600 is expected.
  EXPECT_EQ(std::filesystem::status(dir / "json-new").permissions(),
            std::filesystem::perms(0644 & ~apputil::Umask()));
}

TEST(StatusTest, FileNeverWrittenThroughALink) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "keep");
  apputil::UniqueFd at(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(symlink(victim.c_str(), (dir / "json-demo").c_str()), 0);
  StatusFile file(at.Get(), "json-demo");
  file.Write(Loger{});
  EXPECT_EQ(ReadFile(victim), "keep");
  // Tried again at the next write, once the way is clear.
  ASSERT_EQ(unlink((dir / "json-demo").c_str()), 0);
  // The same StatusFile is used again, so a failed open must not have been remembered as final.
  file.Write(Loger{});
  EXPECT_EQ(ReadFile(dir / "json-demo"), StatusDocument(Loger{}));
}

}  // namespace
}  // namespace install
