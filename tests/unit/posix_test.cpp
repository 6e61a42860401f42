#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// Short components, so that only the whole path is too long for the system:
// a name too long by itself would be refused by the kernel, cut short or not.
TEST_F(InScratch, OverlongPathIsRefusedNotCutShort) {
  std::string path = (dir_ / "p").string();
  // Puts PATH_MAX - 1, where a cut would fall, inside a component.
  while ((PATH_MAX - 1 - path.size()) % 8 != 4) path += 'p';
  while (path.size() < PATH_MAX + 16) path += "/abcdefg";
  const std::string cut = path.substr(0, PATH_MAX - 1);

  const platform::Error err = platform::MakePath(path, 0777);

  EXPECT_EQ(err.code, static_cast<std::uint32_t>(ENAMETOOLONG));
  EXPECT_GE(err.path.size(), static_cast<std::size_t>(PATH_MAX)) << err.path;
  EXPECT_LT(err.path.size(), static_cast<std::size_t>(PATH_MAX + 8)) << err.path;
  EXPECT_FALSE(fs::exists(cut)) << "made the path cut short: " << cut;
}

// The longest path the system takes is one byte short of PATH_MAX, which
// leaves room for the terminating zero.
TEST(MakeOneDir, PathOfPathMaxBytesIsRefused) {
  EXPECT_EQ(platform::MakeOneDir(std::string(PATH_MAX, 'a'), 0777),
            static_cast<std::uint32_t>(ENAMETOOLONG));
}

// More pieces than one request can carry still all arrive, in order.
TEST_F(InScratch, EveryPieceIsWritten) {
  const fs::path file = dir_ / "out";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_NE(fd, -1);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  const std::string_view pieces[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\n"};
  platform::WriteLine(platform::Stream::kOut, pieces);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);

  std::ifstream in(file, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(written, "0123456789\n");
}

TEST(CauseText, IsTheCLocalesWording) {
  static char buffer[platform::kCauseCapacity];
  const locale_t plain = newlocale(LC_ALL_MASK, "C", nullptr);
  ASSERT_NE(plain, nullptr);
  for (const int code : {ENOTDIR, EACCES, EEXIST}) {
    EXPECT_EQ(platform::CauseText(code, buffer), std::string_view(strerror_l(code, plain))) << code;
  }
  freelocale(plain);
}

}  // namespace
