#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform.h"

namespace {

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A character device that is no console, such as a serial port, gets the
// line's bytes as they are, once. HELLO_DEVICE names such a device, and
// HELLO_DEVICE_CAPTURE the file that holds whatever reaches its far end;
// with-device.sh makes both under Wine.
TEST(PrintLine, DeviceThatIsNoConsoleGetsTheBytes) {
  const char* device = std::getenv("HELLO_DEVICE");
  const char* capture = std::getenv("HELLO_DEVICE_CAPTURE");
  if (device == nullptr || capture == nullptr) {
    GTEST_SKIP() << "no character device here whose far end can be read back "
                    "(HELLO_DEVICE and HELLO_DEVICE_CAPTURE unset)";
  }
  const HANDLE handle = CreateFileA(device, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << device << ": error " << GetLastError();
  ASSERT_EQ(GetFileType(handle), static_cast<DWORD>(FILE_TYPE_CHAR)) << device;
  DWORD written = 0;
  ASSERT_EQ(WriteConsoleW(handle, L"", 0, &written, nullptr), FALSE) << device << " is a console";

  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, handle);
  platform::PrintLine("Hello Go");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(handle);

  // The far end copies what arrives a moment later; a line that arrived
  // twice would show by then too.
  std::string got;
  for (int wait = 0; wait < 100 && got.size() < 9; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = ReadWhole(capture);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadWhole(capture), "Hello Go\n");
}

}  // namespace
