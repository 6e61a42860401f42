// What the Windows runner's process and fixture files share.
#include "shared_win32.h"

#include <algorithm>
#include <vector>

namespace blackbox {

std::string Utf8(std::wstring_view wide) {
  // The conversion call treats a length of zero as an error, so empty text never reaches it.
  if (wide.empty()) return {};
  // Called with no buffer, it only measures. The length is passed explicitly, so no terminating
  // zero is counted and zeros inside the text survive.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string Message(DWORD code, bool defaultLanguage) {
  wchar_t* text = nullptr;
  DWORD length = 0;
  // Language 0 lets the system choose. It is the fallback when the US English text is not
  // installed, and the only pass when defaultLanguage is set.
  for (const WORD language : {WORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, WORD{0}}) {
    if (defaultLanguage && language != 0) continue;
    length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length != 0) break;
  }
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
  std::string message =
      length == 0 ? "winapi error #" + std::to_string(code) : Utf8({text, length});
  // FormatMessageW allocated the text, so it is freed here, after the copy into message. When both
  // passes failed the pointer is still null, which LocalFree accepts.
  LocalFree(text);
  return message;
}

std::string Failed(const char* call) { return std::string(call) + ": " + Message(GetLastError()); }

std::string Failed(const char* call, const std::wstring& path) {
  return std::string(call) + " " + Utf8(path) + ": " + Message(GetLastError());
}

std::string UnfollowedOwnLink(DWORD openFailure) {
  if (openFailure != kUntrustedMountPoint) return {};
  return "Windows will not follow a junction that this user made (" + Message(openFailure) +
         "): the console, or whatever started it, turned Redirection Guard on; run " +
         "blackbox.exe from an ordinary console window";
}

DWORD MakeSymbolicFileLink(const wchar_t* link, const wchar_t* target, SymbolicLinkCall call,
                           bool& flagRefused) {
  flagRefused = false;
  if (call(link, target, SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0) return 0;
  // Read at once, before another call can replace it. Only a refusal of the flag earns a second
  // try; a missing privilege, for one, is returned as it is.
  const DWORD code = GetLastError();
  if (code != ERROR_INVALID_PARAMETER) return code;
  flagRefused = true;
  if (call(link, target, 0) != 0) return 0;
  return GetLastError();
}

Handle OpenFileFor(const std::wstring& path, DWORD disposition) {
  return Handle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::wstring Quote(const std::wstring& arg) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote, so they are counted until the next character is
    // known. One backslash and a quote become three backslashes and a quote; before any other
    // character the run is copied unchanged.
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

bool StartProcess(const std::wstring& application, const std::wstring& commandLine, DWORD flags,
                  wchar_t* environment, const std::wstring& cwd, STARTUPINFOW startup,
                  std::span<const HANDLE> handles, PROCESS_INFORMATION& info) {
  std::vector<HANDLE> inherited;
  for (const HANDLE h : handles) {
    // One handle may serve as both output and error; it is listed once, and null entries are
    // dropped.
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  SIZE_T size = 0;
  // This call is expected to fail: it only reports how many bytes a list of one attribute needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0) return false;
  bool listed =
      inherited.empty() ||
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  STARTUPINFOEXW extended{};
  // The larger cb, together with EXTENDED_STARTUPINFO_PRESENT below, tells CreateProcessW that an
  // attribute list follows the plain startup data.
  extended.StartupInfo = startup;
  extended.StartupInfo.cb = sizeof extended;
  extended.lpAttributeList = inherited.empty() ? nullptr : attributes;
  // A listed handle must also be inheritable. The mark is set only around the start and cleared
  // afterwards, whether or not the process was made.
  for (const HANDLE h : inherited)
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  bool made = false;
  for (int attempt = 1; listed; ++attempt) {
    // CreateProcessW may write into the command line it is given, so each attempt gets a fresh
    // copy.
    std::wstring line = commandLine;
    made = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                          inherited.empty() ? FALSE : TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                          environment, cwd.c_str(), &extended.StartupInfo, &info) != 0;
    // At most five attempts, with waits of 100, 200, 300 and 400 ms between them, one second in
    // all. Any other error ends the loop at once.
    if (made || GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5) break;
    Sleep(100 * attempt);
  }
  // The cleanup below may change the last error, so it is kept and put back for the caller, who
  // can then word it with Failed.
  const DWORD code = GetLastError();
  for (const HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  DeleteProcThreadAttributeList(attributes);
  SetLastError(code);
  return made;
}

}  // namespace blackbox
