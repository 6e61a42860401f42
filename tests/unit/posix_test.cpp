#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "system.h"

namespace fs = std::filesystem;

namespace {

class InScratch : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hello-unit-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(InScratch, ZeroByteIsRefusedNotCutShort) {
  const std::string path = (dir_ / "a").string() + std::string(1, '\0') + "b";
  const platform::Error err = platform::MakePath(path, 0777);
  EXPECT_EQ(err.code, static_cast<std::uint32_t>(EINVAL));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(InScratch, OverlongPathGivesTheSystemsCode) {
  std::string path = dir_.string() + "/";
  path.append(PATH_MAX, 'x');
  const platform::Error err = platform::MakePath(path, 0777);
  EXPECT_EQ(err.code, static_cast<std::uint32_t>(ENAMETOOLONG));
  EXPECT_EQ(err.path, path);
}

TEST(CauseText, IsTheCLocalesWording) {
  char buffer[platform::kCauseCapacity];
  EXPECT_EQ(platform::CauseText(ENOTDIR, buffer), "Not a directory");
  EXPECT_EQ(platform::CauseText(EACCES, buffer), "Permission denied");
}

}  // namespace
