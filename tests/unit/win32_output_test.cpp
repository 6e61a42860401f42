// How the Windows layer writes a line: to a console as UTF-16, to anything
// else as bytes, each line in one request, and a line too long for one
// request whole.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform_win32.h"
#include "system.h"

namespace fs = std::filesystem;

namespace {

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
  static char buffer[platform::kCauseCapacity];
  const std::string cause(platform::CauseText(ERROR_PATH_NOT_FOUND, buffer));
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

// A line too long for one request still arrives whole, in order. Longer than
// all of the layer's buffers together, so that a copy into one of them in
// place of the parts would run off its memory.
TEST(PrintLine, OverlongLineArrivesWhole) {
  const fs::path out =
      fs::temp_directory_path() / ("hello-unit-line-" + std::to_string(GetCurrentProcessId()));
  const std::wstring file = out.wstring();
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

  std::ifstream in(out, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(written == text + "\n")
      << "wrote " << written.size() << " bytes of " << text.size() + 1;
  in.close();
  fs::remove(out);
}

}  // namespace
