// What the Windows runner's process and fixture files share: handles that
// close themselves, text in both encodings, the system's own messages, and
// the one way a process is started.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace blackbox {

// A handle that closes itself.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(value, other.value);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value != nullptr) CloseHandle(value);
  }
};

// Where the host's own root is, under a system that maps it as a drive
// (Wine's Z:), and what there refuses every write for want of space.
inline constexpr wchar_t kFullDevice[] = L"Z:\\dev\\full";

std::string Utf8(std::wstring_view wide);
std::wstring Wide(std::string_view text);

// The system's message for code, as the program must word it: US English,
// else the default language, trailing line ends stripped. Worked out here, not by
// the program's own layer. With defaultLanguage, the language the system
// picks by itself.
std::string Message(DWORD code, bool defaultLanguage = false);

// "CALL: message" for the last error; with a path, "CALL PATH: message".
std::string Failed(const char* call);
std::string Failed(const char* call, const std::wstring& path);

// ERROR_UNTRUSTED_MOUNT_POINT, which these headers lack: under Redirection
// Guard (ProcessRedirectionTrustPolicy), which a console or whatever started
// it may turn on and every process it starts inherits, Windows 10 22H2 and
// 11 follow no junction or symbolic link that a user who is not elevated
// made (wezterm/wezterm issue 7914, ScoopInstaller/Scoop issue 6594).
inline constexpr DWORD kUntrustedMountPoint = 448;

// Why a link that this user made to a directory cannot be followed, given
// how the open through it failed (0: it did not), or empty: only Redirection
// Guard's refusal is a lack of this system's, which a row skips on.
std::string UnfollowedOwnLink(DWORD openFailure);

// The call that makes a symbolic link, CreateSymbolicLinkW, or a stand-in.
using SymbolicLinkCall = BOOLEAN(WINAPI*)(LPCWSTR link, LPCWSTR target, DWORD flags);

// Makes a file symbolic link as any user may where the system lets one:
// first with SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, which developer
// mode honours, then, where the system refuses that flag itself
// (ERROR_INVALID_PARAMETER, as Windows before 10 build 14972 does), without
// it, so that the privilege alone will do. On 7 and 8, reports conflict on
// whether the flag is refused or ignored (msys2/MSYS2-packages issue 883:
// "works on Win 7 as if this flag (0x2) is not set"); either answer ends
// here in one call or two. Returns 0, or the last call's code, and says in
// flagRefused whether the flag was refused.
DWORD MakeSymbolicFileLink(const wchar_t* link, const wchar_t* target, SymbolicLinkCall call,
                           bool& flagRefused);

// A file or device opened for writing, shared, as a sink or a probe.
Handle OpenFileFor(const std::wstring& path, DWORD disposition);

// One argument as CommandLineToArgvW and the C run time read it back.
std::wstring Quote(const std::wstring& arg);

// Starts a process that inherits exactly handles, and none of the runner's
// others. Retried when Wine, under load, fails a start with an internal
// error that a moment later it does not give: that says nothing of the
// program, which never ran.
bool StartProcess(const std::wstring& application, const std::wstring& commandLine, DWORD flags,
                  wchar_t* environment, const std::wstring& cwd, STARTUPINFOW startup,
                  std::span<const HANDLE> handles, PROCESS_INFORMATION& info);

}  // namespace blackbox
