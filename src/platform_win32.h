// What the Windows layer decides on its own, beyond what it supplies to the
// common file, for tests to reach where no system call can lead them.
#pragma once

#include <windows.h>

#include <string_view>

namespace platform {

// The calls that a line goes out through.
struct Writers {
  BOOL(WINAPI* console)(HANDLE, const void*, DWORD, DWORD*, void*);
  BOOL(WINAPI* file)(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*);
};

// WriteConsoleW and WriteFile.
extern const Writers kSystemWriters;

// Whether a reparse point still names what its own attributes say when its
// target will not open, failing with openFailure: true for a target that is
// there but closed to us, false for one that cannot be reached at all (gone,
// a loop of links, a share or drive that does not answer).
bool TargetThereDespite(DWORD openFailure);

// Sends whole UTF-8 characters to handle in one request. A console gets
// UTF-16, which it shows whatever its code page; a file, a pipe or a device
// that is no console gets the bytes as they are.
void Send(HANDLE handle, bool character, std::string_view bytes, const Writers& writers);

}  // namespace platform
