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
