// The platform layer on Windows.
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>

#include "platform.h"

namespace platform {

namespace {

// Windows takes UTF-16 paths; "/" is passed through, since the system
// accepts it between components. Returns 0 or the system's code.
DWORD ToWidePath(std::string_view path, std::wstring& out) {
  out.clear();
  if (path.empty()) return 0;
  const int size = static_cast<int>(path.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, nullptr, 0);
  if (length == 0) return GetLastError();
  out.resize(static_cast<std::size_t>(length));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, out.data(), length);
  // A zero byte would quietly cut the path short and aim the call elsewhere.
  if (out.find(L'\0') != std::wstring::npos) return ERROR_INVALID_NAME;
  return 0;
}

// The system's message for code in language, line ends stripped and in
// UTF-8; empty when the system has none.
std::string_view SystemMessage(DWORD code, WORD language, std::span<char, kCauseCapacity> buffer) {
  wchar_t wide[kCauseCapacity];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, language, wide, static_cast<DWORD>(std::size(wide)), nullptr);
  while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n')) --length;
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), buffer.data(),
                                       static_cast<int>(buffer.size()), nullptr, nullptr);
  return {buffer.data(), static_cast<std::size_t>(size)};
}

}  // namespace

const std::uint32_t kNotDirectory = ERROR_PATH_NOT_FOUND;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

PathKind Inspect(std::string_view path) {
  std::wstring widePath;
  if (ToWidePath(path, widePath) != 0) return PathKind::kMissing;
  const DWORD attributes = GetFileAttributesW(widePath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kDirectory : PathKind::kOther;
}

std::uint32_t MakeOneDir(std::string_view path, unsigned) {
  // Windows gives each new directory the access rights it assigns by
  // default; mode bits have no meaning here.
  std::wstring widePath;
  if (DWORD code = ToWidePath(path, widePath); code != 0) return code;
  return CreateDirectoryW(widePath.c_str(), nullptr) ? 0 : GetLastError();
}

std::string_view CauseText(std::uint32_t code, std::span<char, kCauseCapacity> buffer) {
  std::string_view text = SystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer);
  if (text.empty()) text = SystemMessage(code, 0, buffer);
  if (!text.empty()) return text;
  constexpr std::string_view kPrefix = "winapi error #";
  char* p = std::copy(kPrefix.begin(), kPrefix.end(), buffer.data());
  p = std::to_chars(p, buffer.data() + buffer.size(), code).ptr;
  return {buffer.data(), static_cast<std::size_t>(p - buffer.data())};
}

LocalTime Now() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

void WriteLine(Stream stream, std::span<const std::string_view> pieces) {
  const HANDLE handle = GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string line;
  for (std::string_view piece : pieces) line += piece;
  DWORD written = 0;
  WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void Exit(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace platform
