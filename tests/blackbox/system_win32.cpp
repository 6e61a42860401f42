// What the Windows runner says of the system and the programs it runs: the
// system's name and build, as the kernel and the system's own ver give
// them; a program's version and name; and the system's texts, its messages
// and its local time, as the program must give them.
#include <windows.h>
#include <winver.h>

#include <cctype>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "shared_win32.h"

namespace blackbox {

namespace {

// What the system is. GetVersionExW answers what the runner's manifest
// declares; the kernel's own call answers what the system is.
std::optional<OSVERSIONINFOW> KernelVersion() {
  using GetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version{};
  // RtlGetVersion reads this size to learn which structure it is to fill, so it is set before the
  // call.
  version.dwOSVersionInfoSize = sizeof version;
  auto* getVersion = reinterpret_cast<GetVersionCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  // The call answers with an NTSTATUS, of which zero is success.
  if (getVersion == nullptr || getVersion(&version) != 0) return std::nullopt;
  return version;
}

}  // namespace

// Puts the name together from what can be learnt, as "Windows 10.0 build 19045"; where the
// kernel's call gives nothing, the bare "Windows" stands.
std::string SystemName() {
  using WineVersionCall = const char*(CDECL*)();
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  std::string name = "Windows";
  if (const std::optional<OSVERSIONINFOW> version = KernelVersion()) {
    name += " " + std::to_string(version->dwMajorVersion) + "." +
            std::to_string(version->dwMinorVersion) + " build " +
            std::to_string(version->dwBuildNumber);
  }
  // Wine says which it is, where it is the system.
  auto* wineVersion = reinterpret_cast<WineVersionCall>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (wineVersion != nullptr) name += std::string(" (Wine ") + wineVersion() + ")";
  return name;
}

std::optional<unsigned> WindowsBuild() {
  const std::optional<OSVERSIONINFOW> version = KernelVersion();
  // A system that will not say is taken for a current one.
  return version ? std::optional<unsigned>(version->dwBuildNumber) : std::nullopt;
}

// Runs ver in a hidden cmd, reads all it prints through a pipe, then looks for the build in that
// text. Each step that fails gives no value, as does text without three dotted numbers.
std::optional<unsigned> ReportedWindowsBuild() {
  // ver prints "Microsoft Windows [Version 10.0.19045.3803]": the third of
  // the dotted numbers is the build.
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  // For a buffer too small, the call returns the size it needs and no path, so a length of
  // MAX_PATH or more is a failure too.
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  // This makes both ends of the pipe inheritable, but StartProcess hands on only the handles
  // listed in own, so the read end stays with the runner.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (CreatePipe(&readEnd, &writeEnd, &inherit, 0) == 0) return std::nullopt;
  const Handle reader(readEnd);
  Handle writer(writeEnd);
  const Handle null(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null.value;
  startup.hStdOutput = startup.hStdError = writer.value;
  const HANDLE own[] = {null.value, writer.value};
  PROCESS_INFORMATION info{};
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  if (!StartProcess(cmd, L"cmd /c ver", CREATE_NO_WINDOW, nullptr, system, startup, own, info)) {
    return std::nullopt;
  }
  // The runner's own write end has to go before the read: while it is open the pipe never ends,
  // and the loop below would wait for good. The assignment swaps the handle into the temporary,
  // which closes it.
  writer = Handle();
  std::string said;
  char chunk[256];
  DWORD got = 0;
  // Reading to the end comes before the wait, since a child that fills the pipe blocks until
  // someone empties it. ReadFile fails once the last writer has closed.
  while (ReadFile(reader.value, chunk, sizeof chunk, &got, nullptr) != 0 && got > 0) {
    said.append(chunk, got);
  }
  WaitForSingleObject(info.hProcess, 10000);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  // Each run of digits is tried as the start of three dotted numbers, whatever words surround it.
  // In "10.0.19045.3803" parts becomes 10, 0, 19045, and 19045 is returned; a lone "7" stops at a
  // count of one, and the search goes on after it.
  for (std::size_t at = 0; (at = said.find_first_of("0123456789", at)) != std::string::npos;) {
    unsigned parts[3] = {};
    std::size_t end = at;
    int count = 0;
    while (count < 3 && end < said.size() &&
           std::isdigit(static_cast<unsigned char>(said[end])) != 0) {
      while (end < said.size() && std::isdigit(static_cast<unsigned char>(said[end])) != 0) {
        parts[count] = parts[count] * 10 + static_cast<unsigned>(said[end++] - '0');
      }
      ++count;
      if (count < 3 && end < said.size() && said[end] == '.') ++end;
    }
    if (count == 3) return parts[2];
    at = end;
  }
  return std::nullopt;
}

std::string ProgramVersion(const fs::path& program) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<char> data(size);
  // Will point into data, not to a copy, so it is good only while data lives.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (GetFileVersionInfoW(program.c_str(), 0, size, data.data()) == 0 ||
      VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) == 0 ||
      fixed == nullptr) {
    return "";
  }
  // Each half of the version packs two 16-bit numbers, the first in the high word: 0x00010002
  // reads as "1.2".
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionLS));
}

fs::path RunnerDirectory() {
  // Room for a path well past MAX_PATH, which a shorter buffer would cut.
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return fs::path(std::wstring(path, length)).parent_path();
}

std::string ProgramName(std::string_view stem) { return std::string(stem) + ".exe"; }

WhyNot NotAProgram(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "no program at " + path.string();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return path.string() + " is a folder";
  return {};
}

// GetConsoleMode succeeds only on a console's handle, so output sent to a pipe, a file or NUL
// gives false.
bool OnTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Windows reports a path that runs through a file as one not found, hence the code for
// kNotDirectory.
std::string CauseText(Cause cause) {
  switch (cause) {
    case Cause::kNotDirectory:
      return Message(ERROR_PATH_NOT_FOUND);
    case Cause::kExists:
      return Message(ERROR_ALREADY_EXISTS);
    case Cause::kAccessDenied:
      return Message(ERROR_ACCESS_DENIED);
  }
  return "";
}

// Gives the local time shift seconds from now, as a log line's head with its closing space. The
// sum is done in FILETIME's units of 100 nanoseconds, so that it carries across days and years: at
// 2027/01/01 00:00:00, a shift of -1 gives 2026/12/31 23:59:59.
std::string LocalHead(int shift) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  FILETIME ticks;
  SystemTimeToFileTime(&now, &ticks);
  ULARGE_INTEGER value{{ticks.dwLowDateTime, ticks.dwHighDateTime}};
  // A negative shift becomes a huge unsigned number, and the addition wraps round to the earlier
  // time.
  value.QuadPart += static_cast<ULONGLONG>(static_cast<LONGLONG>(shift) * 10000000);
  ticks = {value.LowPart, value.HighPart};
  FileTimeToSystemTime(&ticks, &now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u/%02u/%02u %02u:%02u:%02u ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  return text;
}

}  // namespace blackbox
