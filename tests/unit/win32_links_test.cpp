// The black-box runner's links on Windows, given what only a real Windows
// answers: how a file link is asked for, and which refusal to follow a
// junction is a lack that the junction rows skip on.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../blackbox/fixtures.h"
#include "../blackbox/lacks_win32.h"
#include "../blackbox/shared_win32.h"
#include "platform_win32.h"

namespace fs = std::filesystem;

namespace {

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

}  // namespace
