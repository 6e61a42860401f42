// How the Windows runner looks at the tree that a case leaves: its entries,
// each one's identity and times, and what the program's own layer sees of
// a path, for a report that a user sends.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform_win32.h"
#include "shared_win32.h"

namespace blackbox {

namespace {

// Goes depth first and adds one line for each entry: a kind letter, then the path from root with
// forward slashes, so a file b in folder a gives "d a" and then "f a/b". A folder that cannot be
// listed adds nothing below its own line.
void Walk(const fs::path& root, const std::wstring& relative, std::vector<std::string>& lines) {
  WIN32_FIND_DATAW found;
  const std::wstring dir = relative.empty() ? root.wstring() : root.wstring() + L"\\" + relative;
  const HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = relative.empty() ? name : relative + L"/" + name;
    // Tested before the directory bit, because a junction carries both: it is listed as a link and
    // never entered, so one that leads back to a parent cannot make the walk endless.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      lines.push_back("l " + Utf8(path));
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      lines.push_back("d " + Utf8(path));
      Walk(root, path, lines);
    } else {
      lines.push_back("f " + Utf8(path));
    }
  } while (FindNextFileW(search, &found) != 0);
  FindClose(search);
}

}  // namespace

std::vector<std::string> Tree(const fs::path& work) {
  std::vector<std::string> lines;
  Walk(work, L"", lines);
  // The search returns names in an order that depends on the file system; sorting whole lines
  // makes two trees comparable, and puts "d" before "f" before "l".
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Mode(const fs::path& /*path*/) { return ""; }

std::string Identity(const fs::path& path) {
  // Asking for no access rights is enough to read attributes. The flags let a directory be opened,
  // and a link as itself, not its target.
  const Handle handle(
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (handle.value == nullptr || GetFileInformationByHandle(handle.value, &info) == 0) {
    return "none";
  }
  // Asked for separately because the first query has no change time.
  GetFileInformationByHandleEx(handle.value, FileBasicInfo, &basic, sizeof basic);
  return std::to_string(info.nFileIndexHigh) + ":" + std::to_string(info.nFileIndexLow) + " " +
         std::to_string(basic.CreationTime.QuadPart) + " " +
         std::to_string(basic.LastWriteTime.QuadPart) + " " +
         std::to_string(basic.ChangeTime.QuadPart);
}

std::string LayerSees(const fs::path& path) {
  const auto hex = [](DWORD value) {
    // Room for "0x", eight digits and the terminator: 16 gives "0x00000010".
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return std::string(text);
  };
  const auto code = [](DWORD failure) {
    return "failed, code " + std::to_string(failure) + " (" + Message(failure) + ")";
  };
  const platform::Looks& looks = platform::kSystemLooks;
  std::string seen = "attributes " + hex(looks.attributes(path.c_str()));
  DWORD target = INVALID_FILE_ATTRIBUTES;
  const DWORD opened = looks.target(path.c_str(), target);
  seen +=
      "; the open through it " + (opened == 0 ? "gives attributes " + hex(target) : code(opened));
  DWORD tag = 0;
  const DWORD tagged = looks.ownTag(path.c_str(), tag);
  seen += "; its own tag " + (tagged == 0 ? hex(tag) : code(tagged));
  // Judged through the same looks as the raw answers above, so the report sets the verdict beside
  // what it rests on.
  switch (platform::Inspect(path.c_str(), looks)) {
    case platform::PathKind::kMissing:
      return seen + "; names nothing";
    case platform::PathKind::kDirectory:
      return seen + "; names a directory";
    case platform::PathKind::kOther:
      return seen + "; names something that is no directory";
  }
  // Reached only for a kind that the switch does not name.
  return seen;
}

}  // namespace blackbox
