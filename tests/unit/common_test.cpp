#include <gtest/gtest.h>

#include <string>

#include "system.h"

namespace {

std::string Head(const platform::LocalTime& time) {
  char out[platform::kHeadCapacity];
  return {out, platform::FormatHead(time, out)};
}

TEST(FormatHead, PadsEveryField) {
  EXPECT_EQ(Head({2026, 12, 21, 23, 59, 58}), "2026/12/21 23:59:58 ");
  EXPECT_EQ(Head({987, 1, 2, 3, 4, 5}), "0987/01/02 03:04:05 ");
  EXPECT_EQ(Head({2027, 1, 1, 0, 0, 0}), "2027/01/01 00:00:00 ");
  EXPECT_EQ(Head({12345, 6, 7, 8, 9, 10}), "12345/06/07 08:09:10 ");
}

TEST(ParentOf, PassesOverTrailingSeparators) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"cctv/abc", "cctv"},   {"cctv", ""},     {"cctv/abc/", "cctv"},
      {"cctv/abc//", "cctv"}, {"a/b/c", "a/b"}, {"a//b", "a/"},
      {"/abc", ""},           {"/", ""},        {"", ""},
      {"cctv/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ParentOf(c.path), c.parent) << c.path;
}

}  // namespace
