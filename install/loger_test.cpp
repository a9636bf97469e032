/*
 * Pins the status document's exact bytes, first against literal strings and then against the JSON
 * library's output for awkward texts and extreme numbers.
 */
#include "install/loger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace install {
namespace {

TEST(LogerTest, DocumentBytes) {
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
  // The first 40 bytes reach just past the 19 digits of INT64_MAX, so a lost digit or sign would
  // show.
  EXPECT_EQ(StatusDocument(l).substr(0, 40), R"({"now":-1,"total":9223372036854775807,"c)");
}

// The document is put together by hand; it must be byte for byte what the JSON library makes of
// the same record, whatever the texts hold.
TEST(LogerTest, DocumentAsTheJsonLibraryWritesIt) {
  // The length 8 keeps the embedded NUL, where a plain literal would stop at "nul".
  const std::string texts[] = {
      "",
      "update sys app",
      "say \"hi\"",
      "back\\slash",
      "tab\there\nline\r",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac",
      "bad \xff\xfe utf-8 \xc3",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    Loger l;
    l.Now = -7;
    l.Total = INT64_MIN;
    l.Complete = 1;
    l.Reboot = INT64_MAX;
    l.Error = text;
    // The added letters move the text's edges: the cut-off \xc3 ends the step but stands before a
    // "y" in the description.
    l.Step = "x" + text;
    l.Description = text + "y";
    // ordered_json keeps insertion order; the plain json type would sort the keys and put
    // "complete" first.
    nlohmann::ordered_json doc;
    doc["now"] = l.Now;
    doc["total"] = l.Total;
    doc["complete"] = l.Complete;
    doc["reboot"] = l.Reboot;
    doc["error"] = l.Error;
    doc["step"] = l.Step;
    doc["description"] = l.Description;
    EXPECT_EQ(StatusDocument(l),
              doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace install
