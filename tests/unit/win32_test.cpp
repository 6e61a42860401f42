#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "system.h"

namespace fs = std::filesystem;

namespace {

std::string Cause(std::uint32_t code) {
  char buffer[platform::kCauseCapacity];
  return std::string(platform::CauseText(code, buffer));
}

TEST(CauseText, CodeWithoutMessageIsNumbered) {
  // Bit 29 marks application codes, for which the system has no text.
  EXPECT_EQ(Cause(0x20000001), "winapi error #536870913");
  EXPECT_EQ(Cause(0xFFFFFFFF), "winapi error #4294967295");
}

TEST(CauseText, LineEndsAreTrimmed) {
  for (std::uint32_t code : {ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS}) {
    const std::string text = Cause(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
    EXPECT_EQ(text.find("winapi error"), std::string::npos) << code;
  }
}

TEST(ParentOf, BackslashSeparatesToo) {
  EXPECT_EQ(platform::ParentOf("cctv\\abc"), "cctv");
  EXPECT_EQ(platform::ParentOf("cctv\\abc\\"), "cctv");
  EXPECT_EQ(platform::ParentOf("a/b\\c"), "a/b");
  EXPECT_EQ(platform::ParentOf("C:\\"), "");
}

class InScratch : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hello-unit-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(InScratch, WalkMakesParentsAcrossBothSeparators) {
  const std::string path = dir_.string() + "\\one/two\\three";
  EXPECT_EQ(platform::MakePath(path, 0777).code, 0u);
  EXPECT_TRUE(fs::is_directory(dir_ / "one" / "two" / "three"));
}

TEST_F(InScratch, FileInTheWayIsPathNotFound) {
  { std::ofstream((dir_ / "file").string()) << "x"; }
  const std::string file = (dir_ / "file").string();
  const std::string path = file + "/sub";
  const platform::Error err = platform::MakePath(path, 0777);
  EXPECT_EQ(err.code, static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(err.path, file);
}

TEST_F(InScratch, PathLongerThanWindowsTakesIsRefusedWhole) {
  const std::string path = dir_.string() + "\\" + std::string(40000, 'x');
  const platform::Error err = platform::MakePath(path, 0777);
  EXPECT_EQ(err.code, static_cast<std::uint32_t>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(err.path, path);
}

// A line too long for one request still arrives whole, in order.
TEST_F(InScratch, OverlongLineArrivesWhole) {
  const std::wstring file = (dir_ / "out").wstring();
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, handle);
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i) + " ";
  platform::PrintLine(text);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(handle);

  std::ifstream in(dir_ / "out", std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(written == text + "\n")
      << "wrote " << written.size() << " bytes of " << text.size() + 1;
}

}  // namespace
