#include "install/loger.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(StatusDocument(l).substr(0, 40), R"({"now":-1,"total":9223372036854775807,"c)");
}

}  // namespace
}  // namespace install
