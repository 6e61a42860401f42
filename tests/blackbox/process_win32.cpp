// The Windows runner's process primitives: each copy started with
// CreateProcessW, held back, handed each kind of standard stream and no
// other handle, read to its end and collected.
#include <algorithm>
#include <cwctype>
#include <vector>

#include "process.h"
#include "shared_win32.h"

namespace blackbox {

namespace {

constexpr SHORT kScreenWidth = 200;

// What a screen buffer shows: a line feed after each row the cursor has
// left, except one that the text filled and wrapped past; trailing blanks
// dropped.
std::string Shown(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(screen, &info) == 0) return "(unreadable screen)";
  const COORD size = info.dwSize;
  std::vector<CHAR_INFO> cells(static_cast<std::size_t>(size.X) * size.Y);
  SMALL_RECT region{0, 0, static_cast<SHORT>(size.X - 1), static_cast<SHORT>(size.Y - 1)};
  if (ReadConsoleOutputW(screen, cells.data(), size, {0, 0}, &region) == 0) {
    return "(unreadable screen)";
  }
  std::wstring text;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y && row < size.Y; ++row) {
    const CHAR_INFO* first = &cells[static_cast<std::size_t>(row) * size.X];
    std::wstring line;
    for (SHORT column = 0; column < size.X; ++column) {
      // A wide character fills two cells and is read from its first.
      if ((first[column].Attributes & COMMON_LVB_TRAILING_BYTE) == 0) {
        line += first[column].Char.UnicodeChar;
      }
    }
    const bool wrapped = !line.empty() && line.back() != L' ';
    while (!line.empty() && line.back() == L' ') line.pop_back();
    text += line;
    if (row < info.dwCursorPosition.Y && !wrapped) text += L'\n';
  }
  return Utf8(text);
}

// One of a copy's streams: what it gets, and what the runner keeps.
struct Stream {
  Handle child;  // what the child gets; none for Sink::kNone
  Handle read;   // where the runner reads, if it does
  std::string* bytes = nullptr;
  std::size_t* requests = nullptr;
  Handle reader;  // the thread that reads it
};

void OpenSink(Sink sink, const fs::path& capture, HANDLE screen, Stream& stream) {
  static int pipes = 0;
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  switch (sink) {
    case Sink::kFile:
      stream.child = OpenFileFor(capture.wstring(), CREATE_ALWAYS);
      break;
    case Sink::kPipe:
      if (CreatePipe(&readEnd, &writeEnd, nullptr, 0) != 0) {
        stream.read = Handle(readEnd);
        stream.child = Handle(writeEnd);
      }
      break;
    case Sink::kRequests: {
      // In message mode each write request arrives as one message.
      const std::wstring name = L"\\\\.\\pipe\\hello-blackbox-" +
                                std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(++pipes);
      stream.read = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                            1, 65536, 65536, 0, nullptr));
      stream.child =
          Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      break;
    }
    case Sink::kScreen:
    case Sink::kWriteOnlyScreen:
      // A handle that may only write, as a parent may hand one down, cannot
      // be asked its console mode.
      if (screen != nullptr) {
        DuplicateHandle(GetCurrentProcess(), screen, GetCurrentProcess(), &writeEnd,
                        sink == Sink::kScreen ? 0 : GENERIC_WRITE, FALSE,
                        sink == Sink::kScreen ? DUPLICATE_SAME_ACCESS : 0);
        stream.child = Handle(writeEnd);
      }
      break;
    case Sink::kNull:
      stream.child = OpenFileFor(L"NUL", OPEN_EXISTING);
      break;
    case Sink::kFull:
      stream.child = OpenFileFor(kFullDevice, OPEN_EXISTING);
      break;
    case Sink::kBrokenPipe:
      // No reader is left anywhere, so the first write meets a broken pipe.
      if (CreatePipe(&readEnd, &writeEnd, nullptr, 0) != 0) {
        CloseHandle(readEnd);
        stream.child = Handle(writeEnd);
      }
      break;
    case Sink::kNone:
      break;
  }
}

// Reads a stream to its end, one request a read on a message-mode pipe.
DWORD WINAPI ReadToEnd(void* context) {
  Stream& stream = *static_cast<Stream*>(context);
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    const bool ok = ::ReadFile(stream.read.value, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &got, nullptr) != 0;
    if (!ok && GetLastError() != ERROR_MORE_DATA) break;
    if (!ok || got > 0) ++*stream.requests;
    stream.bytes->append(buffer.data(), got);
  }
  return 0;
}

std::wstring Environment(const std::vector<std::string>& overrides) {
  std::vector<std::wstring> entries;
  entries.reserve(overrides.size());
  for (const std::string& entry : overrides) entries.push_back(Wide(entry));
  const auto name = [](std::wstring_view entry) {
    std::wstring upper(entry.substr(0, entry.find(L'=', 1)));
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    return upper;
  };
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](auto& extra) {
      return name(Wide(extra)) == name(entry);
    });
    if (!overridden) entries.emplace_back(entry);
  }
  FreeEnvironmentStringsW(block);
  std::sort(entries.begin(), entries.end(),
            [&](const auto& a, const auto& b) { return name(a) < name(b); });
  std::wstring out;
  for (const std::wstring& entry : entries) out += entry + L'\0';
  return out + L'\0';
}

// Waits for a stream's reader to end. One still blocked a second after the
// copy ended, as when something the program started holds the pipe, is let
// go.
void StopReading(Stream& stream) {
  if (stream.reader.value == nullptr) return;
  if (WaitForSingleObject(stream.reader.value, 1000) == WAIT_TIMEOUT) {
    CancelSynchronousIo(stream.reader.value);
    WaitForSingleObject(stream.reader.value, INFINITE);
  }
}

// What the copies of one run wait on before they start: their first thread,
// made suspended.
std::vector<HANDLE> held;

}  // namespace

// The process primitives.

struct Process {
  Handle process;
  Handle thread;
  Handle in;
  Handle screen;  // its screen buffer, for a screen sink
  Stream out;
  Stream err;
  Delivered delivered;
};

void ProcessDeleter::operator()(Process* process) const {
  if (process->process.value != nullptr &&
      WaitForSingleObject(process->process.value, 0) == WAIT_TIMEOUT) {
    Terminate(*process);
  }
  for (Stream* stream : {&process->out, &process->err}) StopReading(*stream);
  delete process;
}

Copy Start(const fs::path& program, const Case& c, const fs::path& cwd, const fs::path& streams,
           std::string& failed) {
  std::wstring commandLine = Quote(program.wstring());
  for (const std::string& arg : c.args) commandLine += L" " + Quote(Wide(arg));
  std::wstring environment = Environment(c.env);

  Copy copy(new Process);
  copy->out.bytes = &copy->delivered.out;
  copy->out.requests = &copy->delivered.outRequests;
  copy->err.bytes = &copy->delivered.err;
  copy->err.requests = &copy->delivered.errRequests;
  const auto onScreen = [](Sink sink) {
    return sink == Sink::kScreen || sink == Sink::kWriteOnlyScreen;
  };
  if (onScreen(c.out) || onScreen(c.err)) {
    copy->screen = Handle(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    CONSOLE_TEXTMODE_BUFFER, nullptr));
    // Wide enough that no line of ours wraps, where the console lets it be.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(copy->screen.value, &info) != 0) {
      SetConsoleScreenBufferSize(copy->screen.value,
                                 {std::max(kScreenWidth, info.dwSize.X), info.dwSize.Y});
    }
  }
  copy->in = Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  OpenSink(c.out, streams / "stdout", copy->screen.value, copy->out);
  OpenSink(c.err, streams / "stderr", copy->screen.value, copy->err);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = copy->in.value;
  startup.hStdOutput = copy->out.child.value;
  startup.hStdError = copy->err.child.value;
  const HANDLE own[] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
  PROCESS_INFORMATION info{};
  if (!StartProcess(program.wstring(), commandLine, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                    environment.data(), cwd.wstring(), startup, own, info)) {
    failed = Failed("CreateProcessW");
    return nullptr;
  }
  copy->process = Handle(info.hProcess);
  copy->thread = Handle(info.hThread);
  held.push_back(copy->thread.value);
  // The runner keeps no writer of the copy's, so that its reads end with
  // the copy.
  for (Stream* stream : {&copy->out, &copy->err}) {
    stream->child = Handle();
    if (stream->read.value != nullptr) {
      stream->reader = Handle(CreateThread(nullptr, 0, ReadToEnd, stream, 0, nullptr));
    }
  }
  return copy;
}

void Release() {
  for (HANDLE thread : held) ResumeThread(thread);
  held.clear();
}

bool Drain(std::span<const Copy> copies, Deadline deadline) {
  for (const Copy& copy : copies) {
    for (const Stream* stream : {&copy->out, &copy->err}) {
      if (stream->reader.value == nullptr) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      if (WaitForSingleObject(stream->reader.value, wait) != WAIT_OBJECT_0) return false;
    }
  }
  return true;
}

std::optional<int> Wait(Process& copy, Deadline deadline, std::string& /*trouble*/) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
  if (WaitForSingleObject(copy.process.value, wait) != WAIT_OBJECT_0) return std::nullopt;
  DWORD status = 0;
  GetExitCodeProcess(copy.process.value, &status);
  return static_cast<int>(status);
}

void Terminate(Process& copy) {
  TerminateProcess(copy.process.value, 255);
  WaitForSingleObject(copy.process.value, INFINITE);
}

Delivered& DeliveredBy(Process& copy) {
  for (Stream* stream : {&copy.out, &copy.err}) StopReading(*stream);
  if (copy.screen.value != nullptr) copy.delivered.screen = Shown(copy.screen.value);
  return copy.delivered;
}

}  // namespace blackbox
