#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "../blackbox/fixtures.h"
#include "../blackbox/fixtures_win32.h"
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

std::string Cause(std::uint32_t code) {
  static char buffer[platform::kCauseCapacity];
  return std::string(platform::CauseText(code, buffer));
}

TEST(CauseText, CodeWithoutMessageIsNumbered) {
  // Bit 29 marks application codes, for which the system has no text.
  EXPECT_EQ(Cause(0x20000001), "winapi error #536870913");
  EXPECT_EQ(Cause(0xFFFFFFFF), "winapi error #4294967295");
}

// Every code the system has a message for, the longest among them.
TEST(CauseText, IsTheSystemsWholeMessageForEveryCode) {
  std::size_t longest = 0;
  DWORD longestCode = 0;
  for (DWORD code = 0; code < 0x10000; ++code) {
    // Looked up by the black box's own code, not the program's.
    const std::string want = blackbox::Message(code);
    ASSERT_EQ(Cause(code), want) << "code " << code;
    if (want.size() > longest) {
      longest = want.size();
      longestCode = code;
    }
  }
  std::printf("longest message: code %lu, %zu bytes\n", longestCode, longest);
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

// What the stand-in for FormatMessageW holds for a code: its message in US
// English, in the language the system picks (asked for as language 0), or
// neither.
struct Catalog {
  const wchar_t* english = nullptr;
  const wchar_t* picked = nullptr;
};
Catalog catalog;

DWORD WINAPI FakeFormat(DWORD /*flags*/, const void* /*source*/, DWORD /*code*/, DWORD language,
                        wchar_t* units, DWORD size, va_list* /*arguments*/) {
  const wchar_t* text = nullptr;
  if (language == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)) text = catalog.english;
  if (language == 0) text = catalog.picked;
  if (text == nullptr || std::wcslen(text) >= size) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  std::wcscpy(units, text);
  return static_cast<DWORD>(std::wcslen(text));
}

// A system may lack US English messages, or have only those: the cause is
// whichever it has, US English first.
TEST(CauseText, UsEnglishElseTheSystemsLanguageElseTheNumber) {
  const platform::Messages fake = {FakeFormat};
  const struct {
    const char* what;
    Catalog catalog;
    std::string want;
  } cases[] = {
      {"both", {L"In English.\r\n", L"En fran\u00E7ais.\r\n"}, "In English."},
      {"US English only", {L"In English.\r\n", nullptr}, "In English."},
      {"the system's language only",
       {nullptr, L"En fran\u00E7ais.\r\n"},
       "En fran\xC3\xA7"
       "ais."},
      {"neither", {}, "winapi error #3"},
  };
  static char buffer[platform::kCauseCapacity];
  for (const auto& c : cases) {
    catalog = c.catalog;
    EXPECT_EQ(platform::CauseText(ERROR_PATH_NOT_FOUND, buffer, fake), c.want) << c.what;
  }
}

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

// What a stand-in console took, in UTF-16 units, and what went through as
// bytes.
struct Sent {
  std::wstring console;
  std::string file;
  DWORD takes = 0;  // how many units the console takes before it fails
  bool fails = false;
  int requests = 0;  // calls of either writer
};
Sent sent;

BOOL WINAPI FakeConsole(HANDLE /*handle*/, const void* units, DWORD count, DWORD* written,
                        void* /*reserved*/) {
  const DWORD taken = sent.fails ? std::min(sent.takes, count) : count;
  ++sent.requests;
  sent.console.append(static_cast<const wchar_t*>(units), taken);
  *written = taken;
  return sent.fails ? FALSE : TRUE;
}

BOOL WINAPI FakeFile(HANDLE /*handle*/, const void* bytes, DWORD count, DWORD* written,
                     OVERLAPPED* /*overlapped*/) {
  ++sent.requests;
  sent.file.append(static_cast<const char*>(bytes), count);
  *written = count;
  return TRUE;
}

// The flags of each call to the stand-in for CreateSymbolicLinkW, and how
// it answers: refusing the unprivileged flag itself, as Windows before 10
// build 14972 does, or refusing for want of the privilege.
std::vector<DWORD> linkCalls;
DWORD refuseFlag = 0;
DWORD refuseAll = 0;
BOOLEAN WINAPI FakeSymbolicLink(LPCWSTR /*link*/, LPCWSTR /*target*/, DWORD flags) {
  linkCalls.push_back(flags);
  const DWORD code = (flags & SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 && refuseFlag != 0
                         ? refuseFlag
                         : refuseAll;
  SetLastError(code);
  return code == 0 ? TRUE : FALSE;
}

// A file link is asked for with the unprivileged flag first, and again
// without it only where the system refuses the flag itself.
TEST(MakeSymbolicFileLink, WithoutTheFlagOnlyWhereTheFlagIsRefused) {
  constexpr DWORD kFlag = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const struct {
    const char* what;
    DWORD refuseFlag;
    DWORD refuseAll;
    std::vector<DWORD> calls;
    DWORD code;
    bool flagRefused;
  } systems[] = {
      {"developer mode, or the privilege", 0, 0, {kFlag}, 0, false},
      {"neither", 0, ERROR_PRIVILEGE_NOT_HELD, {kFlag}, ERROR_PRIVILEGE_NOT_HELD, false},
      {"an older Windows, with the privilege", ERROR_INVALID_PARAMETER, 0, {kFlag, 0}, 0, true},
      {"an older Windows, without it",
       ERROR_INVALID_PARAMETER,
       ERROR_PRIVILEGE_NOT_HELD,
       {kFlag, 0},
       ERROR_PRIVILEGE_NOT_HELD,
       true},
  };
  for (const auto& system : systems) {
    SCOPED_TRACE(system.what);
    linkCalls.clear();
    refuseFlag = system.refuseFlag;
    refuseAll = system.refuseAll;
    bool flagRefused = false;
    EXPECT_EQ(blackbox::MakeSymbolicFileLink(L"link", L"real", FakeSymbolicLink, flagRefused),
              system.code);
    EXPECT_EQ(linkCalls, system.calls);
    EXPECT_EQ(flagRefused, system.flagRefused);
  }
}

// Only Redirection Guard's refusal to follow this user's own junction is a
// lack that the junction rows skip on, saying so in the system's words.
TEST(UnfollowedOwnLink, OnlyRedirectionGuardsRefusal) {
  const std::string guarded = blackbox::UnfollowedOwnLink(blackbox::kUntrustedMountPoint);
  EXPECT_NE(guarded.find(blackbox::Message(blackbox::kUntrustedMountPoint)), std::string::npos);
  EXPECT_NE(guarded.find("Redirection Guard"), std::string::npos);
  for (const DWORD other : {DWORD{0}, DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}}) {
    EXPECT_EQ(blackbox::UnfollowedOwnLink(other), "") << other;
  }
}

// What the link probe's look at its junction answers, for the fake below.
DWORD targetAnswer = 0;

DWORD AnsweredTarget(const wchar_t* /*path*/, DWORD& attributes) {
  attributes = targetAnswer == 0 ? FILE_ATTRIBUTE_DIRECTORY : INVALID_FILE_ATTRIBUTES;
  return targetAnswer;
}

// The probe for the junction rows follows its junction through the layer's
// seam: where Redirection Guard refuses it (448, which no system here
// answers), the rows skip, saying why in the system's words; any other
// answer is no lack of the system's.
TEST(DirectoryLinkLacking, OnlyARefusedJunctionSkipsTheRows) {
  const platform::Looks looks = {GetFileAttributesW, platform::kSystemLooks.ownTag, AnsweredTarget};
  for (const DWORD answer : {DWORD{0}, DWORD{blackbox::kUntrustedMountPoint}}) {
    SCOPED_TRACE(answer);
    targetAnswer = answer;
    const fs::path root = blackbox::MakeScratch();
    const blackbox::WhyNot why = blackbox::DirectoryLinkLacking(root / "work", looks);
    EXPECT_EQ(why.Text(), blackbox::UnfollowedOwnLink(answer));
    EXPECT_FALSE(blackbox::RemoveScratch(root));
  }
}

// A character device gets the line once: on the console where one takes any
// of it, as bytes only where none does (NUL, a serial port).
TEST(Send, CharacterDeviceGetsTheLineOnce) {
  const platform::Writers fakes = {FakeConsole, FakeFile};
  const std::string line = "Hello Go\n";
  const struct {
    const char* what;
    bool fails;
    DWORD takes;
    std::wstring console;
    std::string file;
  } cases[] = {
      {"console", false, 0, L"Hello Go\n", ""},
      {"console that takes part, then fails", true, 5, L"Hello", ""},
      {"device that is no console", true, 0, L"", line},
  };
  for (const auto& c : cases) {
    sent = {.console = {}, .file = {}, .takes = c.takes, .fails = c.fails};
    platform::Send(nullptr, true, line, fakes);
    EXPECT_EQ(sent.console, c.console) << c.what;
    EXPECT_EQ(sent.file, c.file) << c.what;
  }
  sent = {};
  platform::Send(nullptr, false, line, fakes);
  EXPECT_EQ(sent.console, L"") << "file";
  EXPECT_EQ(sent.file, line) << "file";
}

// A console gets each line the program writes in one request, as a file
// does: the greeting, and the longest error line a path that Windows takes
// can make.
TEST(SendLine, ConsoleGetsEachLineInOneRequest) {
  const platform::Writers fakes = {FakeConsole, FakeFile};
  const std::string path(32767, 'p');
  const std::string cause = Cause(ERROR_PATH_NOT_FOUND);
  const std::vector<std::vector<std::string_view>> lines = {
      {"Hello Go", "\n"},
      {"2026/12/24 21:55:26 ", "mkdir ", path, ": ", cause, "\n"},
  };
  for (const auto& pieces : lines) {
    std::string whole;
    for (std::string_view piece : pieces) whole += piece;
    for (const bool character : {true, false}) {
      sent = {};
      platform::SendLine(nullptr, character, pieces, fakes);
      EXPECT_EQ(sent.requests, 1) << (character ? "console, " : "file, ") << whole.size()
                                  << " bytes";
      EXPECT_EQ(sent.console, character ? std::wstring(whole.begin(), whole.end()) : L"");
      EXPECT_EQ(sent.file, character ? "" : whole);
    }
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

// A line too long for one request still arrives whole, in order. Longer than
// all of the layer's buffers together, so that a copy into one of them in
// place of the parts would run off its memory.
TEST_F(InScratch, OverlongLineArrivesWhole) {
  const std::wstring file = (dir_ / "out").wstring();
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, handle);
  std::string text;
  for (int i = 0; text.size() < 4000000; ++i) text += std::to_string(i) + " ";
  platform::PrintLine(text);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(handle);

  std::ifstream in(dir_ / "out", std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(written == text + "\n")
      << "wrote " << written.size() << " bytes of " << text.size() + 1;
}

}  // namespace
