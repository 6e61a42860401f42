// The platform layer on Windows.
#include "platform_win32.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <iterator>

#include "system.h"

namespace platform {

namespace {

// The longest path Windows takes, in UTF-16 units, before its terminating zero.
constexpr std::size_t kPathCapacity = 32767;

// The longest line that names a path Windows takes: the head, "mkdir ", the
// path at up to three UTF-8 bytes a unit, ": ", the cause and the line feed.
constexpr std::size_t kLineCapacity =
    kHeadCapacity + 6 + 3 * kPathCapacity + 2 + kCauseCapacity + 1;

// The longest message the system returns, in UTF-16 units: FormatMessageW
// fails, rather than cut a message short, when it does not fit.
constexpr std::size_t kMessageCapacity = kCauseCapacity / 3;

// Static, not on the stack: a frame this large would be probed page by page
// on every call. The program runs on one flow of control, so no two calls
// share them at once.
wchar_t pathUnits[kPathCapacity + 1];
char lineBytes[kLineCapacity];
wchar_t lineUnits[kLineCapacity];
wchar_t messageUnits[kMessageCapacity];

// Windows takes UTF-16 paths; "/" is passed through, since the system
// accepts it between components. Returns 0 or the system's code.
DWORD ToWidePath(std::string_view path, std::span<wchar_t, kPathCapacity + 1> out) {
  // A zero byte would quietly cut the path short and aim the call elsewhere.
  if (path.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
  int length = 0;
  if (!path.empty()) {
    if (path.size() > INT_MAX) return ERROR_FILENAME_EXCED_RANGE;
    length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                 static_cast<int>(path.size()), out.data(), kPathCapacity);
    if (length == 0) {
      const DWORD code = GetLastError();
      // Never cut short: a shorter path is another directory.
      return code == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : code;
    }
  }
  out[static_cast<std::size_t>(length)] = L'\0';
  return 0;
}

DWORD OwnTag(const wchar_t* path, DWORD& tag) {
  const HANDLE handle = CreateFileW(
      path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  FILE_ATTRIBUTE_TAG_INFO info;
  const bool known =
      GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) != 0;
  const DWORD code = known ? 0 : GetLastError();
  CloseHandle(handle);
  tag = known ? info.ReparseTag : 0;
  return code;
}

DWORD TargetAttributes(const wchar_t* path, DWORD& attributes) {
  const HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  const DWORD code = known ? 0 : GetLastError();
  CloseHandle(handle);
  attributes = known ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
  return code;
}

// Whether a reparse point whose target would not open, failing with
// openFailure, is still what its own attributes say.
bool OwnAttributesStand(const wchar_t* path, DWORD openFailure, const Looks& looks) {
  switch (openFailure) {
    // There, but not for us to open: stat needs no right on the target
    // itself, and a file in use is still there.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return true;
    // A reparse point whose filter is not loaded: where the entry itself is
    // one (a cloud placeholder, an app alias), it leads nowhere else; where
    // it is a link, the point lies further on, and the path cannot be looked
    // at, as stat fails there.
    case ERROR_CANT_ACCESS_FILE: {
      DWORD tag = 0;
      return looks.ownTag(path, tag) == 0 && !IsReparseTagNameSurrogate(tag);
    }
    // Gone, a loop of links, a share or drive that does not answer.
    default:
      return false;
  }
}

// The system's message for code in language, trailing line ends stripped,
// in UTF-8; empty when the system has none.
std::string_view SystemMessage(DWORD code, WORD language, std::span<char, kCauseCapacity> buffer,
                               const Messages& messages) {
  wchar_t* wide = messageUnits;
  DWORD length =
      messages.format(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                      language, wide, static_cast<DWORD>(std::size(messageUnits)), nullptr);
  while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n')) --length;
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), buffer.data(),
                                       static_cast<int>(buffer.size()), nullptr, nullptr);
  return {buffer.data(), static_cast<std::size_t>(size)};
}

}  // namespace

const Writers kSystemWriters = {WriteConsoleW, WriteFile};

const Looks kSystemLooks = {GetFileAttributesW, OwnTag, TargetAttributes};

const Messages kSystemMessages = {FormatMessageW};

PathKind Inspect(const wchar_t* path, const Looks& looks) {
  DWORD attributes = looks.attributes(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    DWORD target = INVALID_FILE_ATTRIBUTES;
    const DWORD failure = looks.target(path, target);
    if (failure == 0) {
      attributes = target;
    } else if (!OwnAttributesStand(path, failure, looks)) {
      attributes = INVALID_FILE_ATTRIBUTES;
    }
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kDirectory : PathKind::kOther;
}

void Send(HANDLE handle, bool character, std::string_view bytes, const Writers& writers) {
  DWORD written = 0;
  if (character) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()),
                                          lineUnits, static_cast<int>(std::size(lineUnits)));
    // NUL and a serial port are character devices too; WriteConsoleW alone
    // tells a console, as a handle opened for writing only cannot be asked
    // its mode. A console that took part of the line has shown it: the
    // bytes again would show it twice.
    if (writers.console(handle, lineUnits, static_cast<DWORD>(units), &written, nullptr) != 0 ||
        written != 0) {
      return;
    }
  }
  writers.file(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

const std::uint32_t kNotDirectory = ERROR_PATH_NOT_FOUND;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

PathKind Inspect(std::string_view path) {
  if (ToWidePath(path, pathUnits) != 0) return PathKind::kMissing;
  return Inspect(pathUnits, kSystemLooks);
}

std::uint32_t MakeOneDir(std::string_view path, unsigned /*mode*/) {
  // Windows gives each new directory the access rights it assigns by
  // default; mode bits have no meaning here.
  if (DWORD code = ToWidePath(path, pathUnits); code != 0) return code;
  return CreateDirectoryW(pathUnits, nullptr) != 0 ? 0 : GetLastError();
}

std::string_view CauseText(std::uint32_t code, std::span<char, kCauseCapacity> buffer,
                           const Messages& messages) {
  std::string_view text =
      SystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, messages);
  if (text.empty()) text = SystemMessage(code, 0, buffer, messages);
  if (!text.empty()) return text;
  constexpr std::string_view kPrefix = "winapi error #";
  char* p = std::copy(kPrefix.begin(), kPrefix.end(), buffer.data());
  p = std::to_chars(p, buffer.data() + buffer.size(), code).ptr;
  return {buffer.data(), static_cast<std::size_t>(p - buffer.data())};
}

std::string_view CauseText(std::uint32_t code, std::span<char, kCauseCapacity> buffer) {
  return CauseText(code, buffer, kSystemMessages);
}

LocalTime Now() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

void SendLine(HANDLE handle, bool character, std::span<const std::string_view> pieces,
              const Writers& writers) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  if (size <= std::size(lineBytes)) {
    char* end = lineBytes;
    for (std::string_view piece : pieces) end = std::copy(piece.begin(), piece.end(), end);
    Send(handle, character, {lineBytes, size}, writers);
    return;
  }
  // Only a path that Windows refuses makes a line this long. It still goes
  // whole, in several requests, each cut between characters so that a
  // console shows every one.
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const std::size_t part = WholeCharacters(piece, std::size(lineBytes));
      Send(handle, character, piece.substr(0, part), writers);
      piece.remove_prefix(part);
    }
  }
}

void WriteLine(Stream stream, std::span<const std::string_view> pieces) {
  const HANDLE handle = GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  SendLine(handle, GetFileType(handle) == FILE_TYPE_CHAR, pieces, kSystemWriters);
}

void Exit(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace platform
