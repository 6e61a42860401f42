// What the Windows runner finds the system lacks, by trying it: a console
// to lend, a device that is always full, and each layout that a row needs,
// laid out in a scratch folder and looked at as the system shows it.
#include "lacks_win32.h"

#include <fstream>
#include <stdexcept>

#include "fixtures.h"
#include "platform_win32.h"
#include "shared_win32.h"

namespace blackbox {

namespace {

// A screen buffer of the runner's console, or why there is none to lend.
// The children share the console; each writes to a buffer of its own.
WhyNot ConsoleUnavailable() {
  static const WhyNot why = []() -> WhyNot {
    HANDLE probe = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (probe == INVALID_HANDLE_VALUE && AllocConsole() != 0) {
      probe = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        CONSOLE_TEXTMODE_BUFFER, nullptr);
    }
    if (probe == INVALID_HANDLE_VALUE) {
      return "the runner has no console to show the program on (" +
             Failed("CreateConsoleScreenBuffer") + ")";
    }
    CloseHandle(probe);
    // The code page a console window starts with, which no one program's
    // text fits: a program that writes UTF-8 bytes to it shows them wrong.
    SetConsoleOutputCP(GetOEMCP());
    return {};
  }();
  return why;
}

// The attributes the system shows for path, as a listing of its folder
// gives them; INVALID_FILE_ATTRIBUTES when the listing has no such entry.
DWORD ListedAttributes(const fs::path& path) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  FindClose(search);
  return found.dwFileAttributes;
}

// Whether a listing of its folder shows path as a link.
bool ListedAsLink(const fs::path& path) {
  const DWORD shown = ListedAttributes(path);
  return shown != INVALID_FILE_ATTRIBUTES && (shown & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the system has a device that refuses every write for want of
// space, found out by writing to it.
WhyNot TryFullDevice() {
  const Handle device = OpenFileFor(kFullDevice, OPEN_EXISTING);
  if (device.value == nullptr) {
    return "no device here that is always full (" + Utf8(kFullDevice) + ": " +
           Message(GetLastError()) + ")";
  }
  DWORD written = 0;
  if (WriteFile(device.value, "x", 1, &written, nullptr) != 0) {
    return Utf8(kFullDevice) + " took a write, so it is not always full";
  }
  const DWORD code = GetLastError();
  if (code != ERROR_DISK_FULL && code != ERROR_HANDLE_DISK_FULL) {
    return Utf8(kFullDevice) + " refused a write, but not for want of space: " + Message(code);
  }
  return {};
}

}  // namespace

WhyNot DirectoryLinkLacking(const fs::path& work, const platform::Looks& looks) {
  CreateDirectoryW((work / "real").c_str(), nullptr);
  WhyNot why = MakeDirectoryLink(work / "link", work / "real");
  if (!why && !ListedAsLink(work / "link")) {
    why = "no link to a directory that the system shows as a link can be made here";
  }
  // Followed, as the rows follow it, by the program's own look.
  DWORD reached = INVALID_FILE_ATTRIBUTES;
  const std::string unfollowed = UnfollowedOwnLink(looks.target((work / "link").c_str(), reached));
  if (!why && !unfollowed.empty()) why = unfollowed;
  return why;
}

namespace {

// Lays out what need asks for in a scratch folder, and looks whether the
// system shows it as asked.
WhyNot TryNeed(Need need) {
  const fs::path root = MakeScratch();
  const fs::path work = root / "work";
  WhyNot why;
  DWORD shown = INVALID_FILE_ATTRIBUTES;
  switch (need) {
    case Need::kRefusal:
      CreateDirectoryW((work / "closed").c_str(), nullptr);
      why = DenyNewEntries(work / "closed");
      if (!why && CreateDirectoryW((work / "closed\\entry").c_str(), nullptr) != 0) {
        why =
            "this system does not enforce a folder's access-control list for this user: it "
            "made a subdirectory that the list denies, so this case cannot run here";
      }
      break;
    case Need::kUmask:
      why = "Windows has no umask, which narrows the rights of the folders a program makes";
      break;
    case Need::kLanguage: {
      // Which language the program asks for first shows only where the
      // system words its messages both ways.
      wchar_t* english = nullptr;
      if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                             FORMAT_MESSAGE_ALLOCATE_BUFFER,
                         nullptr, ERROR_PATH_NOT_FOUND,
                         MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                         reinterpret_cast<wchar_t*>(&english), 0, nullptr) == 0) {
        why = "this system has no messages in US English (" + Failed("FormatMessageW") +
              "), so both languages word them alike";
      } else if (Message(ERROR_PATH_NOT_FOUND, true) == Message(ERROR_PATH_NOT_FOUND)) {
        why = "the user's default language words the system's messages in US English here";
      }
      LocalFree(english);
      break;
    }
    case Need::kCaseFolding:
      CreateDirectoryW((work / "FOLD").c_str(), nullptr);
      shown = GetFileAttributesW((work / "fold").c_str());
      if (shown == INVALID_FILE_ATTRIBUTES || (shown & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        why = "this file system tells CCTV from cctv";
      }
      break;
    case Need::kDirectoryLink:
      why = DirectoryLinkLacking(work, platform::kSystemLooks);
      break;
    case Need::kAnyFileLink:
    case Need::kListedFileLink:
    case Need::kListedDirectoryLinkToFile:
      std::ofstream(work / "real") << "a file\n";
      why = need == Need::kListedDirectoryLinkToFile
                ? MakeDirectoryLink(work / "link", work / "real")
                : MakeFileLink(work / "link", work / "real");
      if (!why && need != Need::kAnyFileLink && !ListedAsLink(work / "link")) {
        why = "the system shows a link to a file as the file itself";
      }
      break;
    case Need::kFileLinkToDirectory:
      CreateDirectoryW((work / "real").c_str(), nullptr);
      why = MakeFileLink(work / "link", work / "real");
      shown = ListedAttributes(work / "link");
      if (!why &&
          (shown == INVALID_FILE_ATTRIBUTES || (shown & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
           (shown & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        why = "the system shows a file symbolic link to a directory as a link to a directory";
      }
      break;
    case Need::kDanglingLink:
    case Need::kListedDanglingLink:
      why = MakeDirectoryLink(work / "link", work / "gone");
      if (!why && need == Need::kListedDanglingLink &&
          ListedAttributes(work / "link") == INVALID_FILE_ATTRIBUTES) {
        why = "the system does not list a link that leads nowhere";
      }
      break;
    case Need::kFifo:
      why = MakeFifo(work / "fifo");
      break;
    case Need::kOwnFifo:
      why =
          "Windows keeps no FIFOs of its own: this one is its host's, and what the system "
          "makes of it is not Windows'";
      break;
  }
  if (const WhyNot left = RemoveScratch(root)) throw std::runtime_error(left.Text());
  return why;
}

}  // namespace

WhyNot Lacks(Sink sink) {
  if (sink == Sink::kFull) return TryFullDevice();
  if (sink == Sink::kScreen || sink == Sink::kWriteOnlyScreen) return ConsoleUnavailable();
  return {};
}

WhyNot Lacks(Need need) { return TryNeed(need); }

}  // namespace blackbox
