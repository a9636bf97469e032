/*
 * Checks the escaping against fixed rows, then feeds the JSON form to a real parser. The parsed
 * string is compared with the output of Escaped, not with the input, because bytes that needed
 * escaping do not come back.
 */
#include "apputil/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(Escaped, ControlBytesAndBrokenUtf8BecomeHex) {
  // The NUL row gives its length, because a string built from a bare literal would stop at the
  // NUL.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain name", "plain name"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[31mred", "\\x1b[31mred"},                           // ESC cannot steer a terminal
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},                     // no line can be forged
      {"del\x7f", "del\\x7f"},                                   //
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // valid UTF-8 stays
      {"\xff\xfe", "\\xff\\xfe"},                                // never UTF-8
      {"\xc3", "\\xc3"},                                         // a sequence cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                                // an overlong form
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                       // a surrogate
      {std::string("nul\0", 4), "nul\\x00"},
  };
  for (const Row& r : rows) EXPECT_EQ(apputil::Escaped(r.in), r.out) << r.in;
  EXPECT_EQ(apputil::EscapedLines("one\ntwo\x1b\n"), "one\ntwo\\x1b\n");
}

TEST(JsonQuoted, AnyBytesMakeJsonThatParses) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // All 256 byte values, then quotes and a backslash with a sequence cut short, then no bytes at
  // all.
  for (const std::string& s : {all, std::string("\"quoted\" \\ \xe2\x82"), std::string()}) {
    const auto parsed = nlohmann::json::parse(apputil::JsonQuoted(s));
    EXPECT_EQ(parsed.get<std::string>(), apputil::Escaped(s));
  }
}

}  // namespace
