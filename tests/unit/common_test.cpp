/*
 * Checks the platform layer's text functions against fixed expected values: the time head of a
 * line, the parent of a path, and the cut that keeps UTF-8 characters whole. The tests share no
 * state and can run in any order. Head builds its string from the length FormatHead returns, so a
 * wrong length fails as a wrong digit does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "system.h"

namespace {

std::string Head(const platform::LocalTime& time) {
  char out[platform::kHeadCapacity];
  return {out, platform::FormatHead(time, out)};
}

TEST(FormatHead, PadsEveryField) {
  EXPECT_EQ(Head({2026, 12, 21, 23, 59, 58}), "2026/12/21 23:59:58 ");
  // The year is padded to four digits but not cut to them: 987 gains a zero, and 12345 below keeps
  // all five.
  EXPECT_EQ(Head({987, 1, 2, 3, 4, 5}), "0987/01/02 03:04:05 ");
  EXPECT_EQ(Head({2027, 1, 1, 0, 0, 0}), "2027/01/01 00:00:00 ");
  EXPECT_EQ(Head({12345, 6, 7, 8, 9, 10}), "12345/06/07 08:09:10 ");
}

// Fields no clock gives still stay inside the head's room.
TEST(FormatHead, NeverWritesPastItsRoom) {
  constexpr char kCanary = '#';
  char room[platform::kHeadCapacity + 16];
  std::fill(std::begin(room), std::end(room), kCanary);
  // The lowest int prints longest, a sign and ten digits, so six of them far exceed a normal head.
  const int most = std::numeric_limits<int>::min();
  const std::size_t length =
      platform::FormatHead({most, most, most, most, most, most},
                           std::span<char, platform::kHeadCapacity>(room, platform::kHeadCapacity));
  EXPECT_LE(length, platform::kHeadCapacity);
  // The sixteen bytes after the head's room must still hold the canary.
  EXPECT_EQ(std::string(room + platform::kHeadCapacity, std::end(room)), std::string(16, kCanary));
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
  // Only one separator goes with the last name, so a//b gives a/ and not a.
  for (const auto& c : cases) EXPECT_EQ(platform::ParentOf(c.path), c.parent) << c.path;
}

TEST(WholeCharacters, NeverSplitsACharacter) {
  // a, b, then two, three and four bytes: e acute, a CJK character, an emoji.
  const std::string_view text = "ab\xC3\xA9\xE6\x8B\x92\xF0\x9F\x98\x80";
  const struct {
    std::size_t most;
    std::size_t whole;
  } cases[] = {
      {1, 1}, {2, 2}, {3, 2}, {4, 4},  {5, 4},   {6, 4},
      {7, 7}, {8, 7}, {9, 7}, {10, 7}, {11, 11}, {40, 11},
  };
  // A limit of 6 falls inside the three-byte character at bytes 4 to 6, so the cut moves back to
  // 4.
  for (const auto& c : cases) EXPECT_EQ(platform::WholeCharacters(text, c.most), c.whole) << c.most;
  // No UTF-8 at all: any cut will do, as long as it moves on.
  EXPECT_EQ(platform::WholeCharacters("\x80\x80\x80\x80\x80\x80", 5), 5u);
  EXPECT_EQ(platform::WholeCharacters("ab\x80\x80\x80\x80\x80\x80\x80\x80", 8), 8u);
  // The first character alone exceeds the limit; a cut of 0 would never advance.
  EXPECT_EQ(platform::WholeCharacters("\xC3\xA9", 1), 1u);
}

}  // namespace
