// What the Windows layer decides on its own, beyond what it supplies to the
// common file, for tests to reach where no system call can lead them.
#pragma once

#include <windows.h>

#include <span>
#include <string_view>

#include "system.h"

namespace platform {

// The calls that a line goes out through.
struct Writers {
  BOOL(WINAPI* console)(HANDLE, const void*, DWORD, DWORD*, void*);
  BOOL(WINAPI* file)(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*);
};

// WriteConsoleW and WriteFile.
extern const Writers kSystemWriters;

// The calls that Inspect looks at a path through.
struct Looks {
  // The entry's own attributes, no link followed: GetFileAttributesW.
  DWORD(WINAPI* attributes)(const wchar_t* path);
  // The entry's own reparse tag, read without following it; 0, or the
  // system's code when it cannot be read.
  DWORD (*ownTag)(const wchar_t* path, DWORD& tag);
  // Opens path through every reparse point on its way, as stat follows a
  // link; 0 with the attributes of what it leads to, or the failure's code.
  DWORD (*target)(const wchar_t* path, DWORD& attributes);
};

// GetFileAttributesW, and the tag and the target as the system's own calls
// read them.
extern const Looks kSystemLooks;

// The call that a system message is looked up through, in FormatMessageW's
// form.
struct Messages {
  DWORD(WINAPI* format)
  (DWORD flags, const void* source, DWORD code, DWORD language, wchar_t* units, DWORD size,
   va_list* arguments);
};

// FormatMessageW.
extern const Messages kSystemMessages;

// The system's message for code, as messages finds it: in US English, else
// in the language the system picks, else "winapi error #N".
std::string_view CauseText(std::uint32_t code, std::span<char, kCauseCapacity> buffer,
                           const Messages& messages);

// What path names, as POSIX stat tells it: a junction or link names what it
// leads to, and one that leads nowhere that can be looked at names nothing.
// Where the target will not open, the entry's own attributes stand only for
// a target that is there but closed to us, and for an entry that is itself
// a reparse point that no filter here understands, and no link.
PathKind Inspect(const wchar_t* path, const Looks& looks);

// Sends whole UTF-8 characters to handle in one request. A console gets
// UTF-16, which it shows whatever its code page; a file, a pipe or a device
// that is no console gets the bytes as they are.
void Send(HANDLE handle, bool character, std::string_view bytes, const Writers& writers);

// Sends the pieces to handle as one line: in one request wherever the line
// fits the layer's buffer, as every line that names a path Windows takes
// does; a longer one in several, each of whole characters.
void SendLine(HANDLE handle, bool character, std::span<const std::string_view> pieces,
              const Writers& writers);

}  // namespace platform
