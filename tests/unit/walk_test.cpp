#include <gtest/gtest.h>

#include "fake_system.h"
#include "system.h"

namespace {

class Walk : public testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_F(Walk, DirectoryMadeByAnotherProcessMeanwhileIsSuccess) {
  fake::directories = {"cctv"};
  fake::interference["cctv/abc"] = {.leavesDirectory = true};

  const platform::Error err = platform::MakePath("cctv/abc", 0777);

  EXPECT_FALSE(err);
  EXPECT_EQ(fake::calls, (std::vector<std::string>{"inspect cctv/abc", "inspect cctv",
                                                   "mkdir cctv/abc", "inspect cctv/abc"}));
}

TEST_F(Walk, ParentMadeByAnotherProcessMeanwhileLetsTheWalkGoOn) {
  fake::interference["cctv"] = {.leavesDirectory = true};

  EXPECT_FALSE(platform::MakePath("cctv/abc", 0777));
  EXPECT_TRUE(fake::directories.contains("cctv/abc"));
}

TEST_F(Walk, FileMadeMeanwhileKeepsTheFailure) {
  fake::interference["cctv"] = {.leavesFile = true};

  const platform::Error err = platform::MakePath("cctv/abc", 0777);

  EXPECT_EQ(err.code, fake::kExists);
  EXPECT_EQ(err.path, "cctv");
  EXPECT_FALSE(fake::directories.contains("cctv/abc"));
}

TEST_F(Walk, NothingMadeWhenPresent) {
  fake::directories = {"cctv", "cctv/abc"};

  EXPECT_FALSE(platform::MakePath("cctv/abc", 0777));
  EXPECT_EQ(fake::calls, std::vector<std::string>{"inspect cctv/abc"});
}

}  // namespace
