/*
 * Runs platform::MakePath against a fake system: a test seeds the directories present or another
 * process's interference, makes a path, then checks the returned error, which tests false on
 * success, and the list of directories made.
 */
#include <gtest/gtest.h>

#include "fake_system.h"
#include "system.h"

namespace {

using Made = std::vector<std::string>;

class Walk : public testing::Test {
 protected:
  // The fake's state outlives a test, so what one seeds would otherwise leak into the next.
  void SetUp() override { fake::Reset(); }
};

// The one order that matters: a directory can only be made in its parent.
TEST_F(Walk, MakesTheParentBeforeTheChild) {
  EXPECT_FALSE(platform::MakePath("cctv/abc", 0777));
  EXPECT_EQ(fake::made, (Made{"cctv", "cctv/abc"}));
}

TEST_F(Walk, NothingMadeWhenPresent) {
  fake::directories = {"cctv", "cctv/abc"};

  EXPECT_FALSE(platform::MakePath("cctv/abc", 0777));
  EXPECT_EQ(fake::made, Made{});
}

TEST_F(Walk, DirectoryMadeByAnotherProcessMeanwhileIsSuccess) {
  fake::directories = {"cctv"};
  fake::interference["cctv/abc"] = {.leavesDirectory = true};

  EXPECT_FALSE(platform::MakePath("cctv/abc", 0777));
  EXPECT_TRUE(fake::directories.contains("cctv/abc"));
}

TEST_F(Walk, ParentMadeByAnotherProcessMeanwhileLetsTheWalkGoOn) {
  fake::interference["cctv"] = {.leavesDirectory = true};

  EXPECT_FALSE(platform::MakePath("cctv/abc", 0777));
  // "cctv" is not listed: the other process made it, and only the walk's own successes count.
  EXPECT_EQ(fake::made, Made{"cctv/abc"});
}

TEST_F(Walk, FileMadeMeanwhileKeepsTheFailure) {
  fake::interference["cctv"] = {.leavesFile = true};

  const platform::Error err = platform::MakePath("cctv/abc", 0777);

  EXPECT_EQ(err.code, fake::kExists);
  // The error names the parent where the walk stopped, not the whole path asked for.
  EXPECT_EQ(err.path, "cctv");
  EXPECT_EQ(fake::made, Made{});
}

}  // namespace
