// The Windows layer's paths: what an entry names, by what the system says
// of it and of what it leads to, and the walk that makes them, which never
// quietly makes a path into another.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "../blackbox/shared_win32.h"
#include "platform_win32.h"
#include "system.h"

namespace fs = std::filesystem;

namespace platform {

// gtest finds this beside PathKind, and prints a kind by its name, not its
// bytes.
void PrintTo(PathKind kind, std::ostream* out) {
  switch (kind) {
    case PathKind::kMissing:
      *out << "PathKind::kMissing";
      return;
    case PathKind::kDirectory:
      *out << "PathKind::kDirectory";
      return;
    case PathKind::kOther:
      *out << "PathKind::kOther";
      return;
  }
  *out << "PathKind(" << static_cast<int>(kind) << ")";
}

}  // namespace platform

namespace {

TEST(ParentOf, BackslashSeparatesToo) {
  EXPECT_EQ(platform::ParentOf("cctv\\abc"), "cctv");
  EXPECT_EQ(platform::ParentOf("cctv\\abc\\"), "cctv");
  EXPECT_EQ(platform::ParentOf("a/b\\c"), "a/b");
  EXPECT_EQ(platform::ParentOf("C:\\"), "");
}

// What the stand-in calls under Inspect answer: the entry's own attributes
// and reparse tag, and the open through it.
struct Answers {
  DWORD own = INVALID_FILE_ATTRIBUTES;
  DWORD tag = 0;
  DWORD tagFailure = 0;
  DWORD openFailure = 0;  // 0: it opened, and leads to target
  DWORD target = INVALID_FILE_ATTRIBUTES;
};
Answers answers;

DWORD WINAPI FakeAttributes(const wchar_t* /*path*/) { return answers.own; }
DWORD FakeOwnTag(const wchar_t* /*path*/, DWORD& tag) {
  tag = answers.tag;
  return answers.tagFailure;
}
DWORD FakeTarget(const wchar_t* /*path*/, DWORD& attributes) {
  attributes = answers.openFailure == 0 ? answers.target : INVALID_FILE_ATTRIBUTES;
  return answers.openFailure;
}

// What an entry names, by what the system says of it and of what it leads
// to: a link names its target, and one whose target cannot be looked at
// names nothing, so that the walk goes on to make it and fails there, as
// POSIX stat fails. Most of these, a host's link under Wine never shows.
TEST(Inspect, NamesWhatTheEntryLeadsTo) {
  using platform::PathKind;
  constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY;
  constexpr DWORD kFile = FILE_ATTRIBUTE_ARCHIVE;
  constexpr DWORD kLinkDir = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  constexpr DWORD kLinkFile = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
  constexpr DWORD kSymlink = IO_REPARSE_TAG_SYMLINK;
  constexpr DWORD kJunction = IO_REPARSE_TAG_MOUNT_POINT;
  const struct {
    const char* what;
    Answers answers;
    PathKind want;
  } cases[] = {
      {"nothing there", {}, PathKind::kMissing},
      {"a directory", {.own = kDir}, PathKind::kDirectory},
      {"a file", {.own = kFile}, PathKind::kOther},
      {"a link to a directory",
       {.own = kLinkDir, .tag = kSymlink, .target = kDir},
       PathKind::kDirectory},
      {"a directory link to a file",
       {.own = kLinkDir, .tag = kSymlink, .target = kFile},
       PathKind::kOther},
      {"a file link to a directory",
       {.own = kLinkFile, .tag = kSymlink, .target = kDir},
       PathKind::kDirectory},
      // Windows 10 1803 on will not open a link of the wrong type
      // (git-for-windows/git issue 1646): the link's own attributes stand.
      {"a file link to a directory that will not open",
       {.own = kLinkFile, .tag = kSymlink, .openFailure = ERROR_ACCESS_DENIED},
       PathKind::kOther},
      {"a junction whose target is gone",
       {.own = kLinkDir, .tag = kJunction, .openFailure = ERROR_FILE_NOT_FOUND},
       PathKind::kMissing},
      {"a link through a missing folder",
       {.own = kLinkDir, .tag = kSymlink, .openFailure = ERROR_PATH_NOT_FOUND},
       PathKind::kMissing},
      {"a loop of links",
       {.own = kLinkDir, .tag = kSymlink, .openFailure = ERROR_CANT_RESOLVE_FILENAME},
       PathKind::kMissing},
      {"a link to a share that is not there",
       {.own = kLinkDir, .tag = kSymlink, .openFailure = ERROR_BAD_NETPATH},
       PathKind::kMissing},
      {"a link to a share name that is not there",
       {.own = kLinkDir, .tag = kSymlink, .openFailure = ERROR_BAD_NET_NAME},
       PathKind::kMissing},
      {"a link to a drive that is not ready",
       {.own = kLinkDir, .tag = kSymlink, .openFailure = ERROR_NOT_READY},
       PathKind::kMissing},
      {"a link to a name the system refuses",
       {.own = kLinkDir, .tag = kSymlink, .openFailure = ERROR_INVALID_NAME},
       PathKind::kMissing},
      {"a link to a folder closed to us",
       {.own = kLinkDir, .tag = kSymlink, .openFailure = ERROR_ACCESS_DENIED},
       PathKind::kDirectory},
      {"a link to a folder in use",
       {.own = kLinkDir, .tag = kJunction, .openFailure = ERROR_SHARING_VIOLATION},
       PathKind::kDirectory},
      {"a cloud placeholder folder, its filter not loaded",
       {.own = kLinkDir, .tag = IO_REPARSE_TAG_CLOUD, .openFailure = ERROR_CANT_ACCESS_FILE},
       PathKind::kDirectory},
      {"an app execution alias",
       {.own = kLinkFile, .tag = IO_REPARSE_TAG_APPEXECLINK, .openFailure = ERROR_CANT_ACCESS_FILE},
       PathKind::kOther},
      {"a link whose chain ends in a point that no filter here understands",
       {.own = kLinkDir, .tag = kSymlink, .openFailure = ERROR_CANT_ACCESS_FILE},
       PathKind::kMissing},
      {"a junction whose chain ends in such a point",
       {.own = kLinkDir, .tag = kJunction, .openFailure = ERROR_CANT_ACCESS_FILE},
       PathKind::kMissing},
      // Wine gives a host's link tag 0, which is no link's tag.
      {"such a point whose tag is 0",
       {.own = kLinkDir, .openFailure = ERROR_CANT_ACCESS_FILE},
       PathKind::kDirectory},
      {"such a point whose tag cannot be read",
       {.own = kLinkDir, .tagFailure = ERROR_ACCESS_DENIED, .openFailure = ERROR_CANT_ACCESS_FILE},
       PathKind::kMissing},
      // Under Redirection Guard, a junction that an ordinary user made is not
      // followed: the program cannot look at its target, and goes on to make
      // the junction's name, which the system refuses (ERROR_ALREADY_EXISTS).
      {"a junction that Redirection Guard will not follow",
       {.own = kLinkDir, .tag = kJunction, .openFailure = blackbox::kUntrustedMountPoint},
       PathKind::kMissing},
  };
  const platform::Looks fakes = {FakeAttributes, FakeOwnTag, FakeTarget};
  for (const auto& c : cases) {
    answers = c.answers;
    EXPECT_EQ(platform::Inspect(L"cctv", fakes), c.want) << c.what;
  }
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

// What the POSIX layer refuses, this one refuses too: a path is never
// quietly made into another.
TEST_F(InScratch, ZeroByteIsRefusedNotCutShort) {
  const std::string path = (dir_ / "a").string() + std::string(1, '\0') + "b";
  EXPECT_EQ(platform::MakePath(path, 0777).code, static_cast<std::uint32_t>(ERROR_INVALID_NAME));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(InScratch, InvalidUtf8IsRefusedNotReplaced) {
  const std::string path = (dir_ / "a").string() + "\xFF\xFE";
  EXPECT_EQ(platform::MakePath(path, 0777).code,
            static_cast<std::uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_TRUE(fs::is_empty(dir_));
}

// An empty path reaches the system as one, and gets the system's own answer.
TEST_F(InScratch, EmptyPathIsTheSystemsToRefuse) {
  const DWORD code = CreateDirectoryW(L"", nullptr) != 0 ? 0 : GetLastError();
  EXPECT_EQ(platform::MakePath("", 0777).code, code);
}

// A path of size bytes that starts with head and goes on in "x"s, in memory
// that is mostly one section mapped again and again, so that 4 GiB of it
// need not be written.
class LongPath {
 public:
  LongPath(std::string_view head, std::size_t size) {
    constexpr std::size_t kView = std::size_t{1} << 24;
    const std::size_t views = (size + kView - 1) / kView;
    first_ = Section(kView, head);
    rest_ = Section(kView, "");
    base_ = static_cast<char*>(VirtualAlloc(nullptr, views * kView, MEM_RESERVE, PAGE_NOACCESS));
    VirtualFree(base_, 0, MEM_RELEASE);
    for (std::size_t i = 0; i < views; ++i) {
      void* view =
          MapViewOfFileEx(i == 0 ? first_ : rest_, FILE_MAP_READ, 0, 0, kView, base_ + i * kView);
      if (view == nullptr) return;
      views_.push_back(view);
    }
    size_ = size;
  }
  ~LongPath() {
    for (void* view : views_) UnmapViewOfFile(view);
    CloseHandle(first_);
    CloseHandle(rest_);
  }
  LongPath(const LongPath&) = delete;
  LongPath& operator=(const LongPath&) = delete;

  // Empty when the memory could not be had.
  [[nodiscard]] std::string_view View() const { return {base_, size_}; }

 private:
  static HANDLE Section(std::size_t size, std::string_view head) {
    const HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                              static_cast<DWORD>(size), nullptr);
    auto* bytes = static_cast<char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size));
    std::fill(bytes, bytes + size, 'x');
    std::copy(head.begin(), head.end(), bytes);
    UnmapViewOfFile(bytes);
    return section;
  }

  HANDLE first_ = nullptr;
  HANDLE rest_ = nullptr;
  char* base_ = nullptr;
  std::vector<void*> views_;
  std::size_t size_ = 0;
};

// Longer than an int counts: cut to an int, the length would leave only
// dir_ and one "x", a directory that could be made. The one mkdir is asked
// for alone; the walk would look at each of its 4 GiB for a separator.
TEST_F(InScratch, PathLongerThanAnIntCountsIsRefusedWhole) {
  const std::string head = dir_.string() + "\\x";
  const LongPath path(head, (std::size_t{1} << 32) + head.size());
  ASSERT_FALSE(path.View().empty()) << "no room for a view of 4 GiB";
  EXPECT_EQ(platform::MakeOneDir(path.View(), 0777),
            static_cast<std::uint32_t>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(InScratch, PathLongerThanWindowsTakesIsRefusedWhole) {
  const std::string path = dir_.string() + "\\" + std::string(40000, 'x');
  const platform::Error err = platform::MakePath(path, 0777);
  EXPECT_EQ(err.code, static_cast<std::uint32_t>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(err.path, path);
}

}  // namespace
