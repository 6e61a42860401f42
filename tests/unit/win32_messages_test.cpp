// The Windows layer's causes: the system's whole message for each code, in
// US English where the system has it, else in its own language, else the
// code's number.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "../blackbox/shared_win32.h"
#include "platform_win32.h"
#include "system.h"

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

}  // namespace
