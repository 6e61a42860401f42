// The POSIX runner's process primitives: each copy started with fork and
// exec, held back, handed each kind of standard stream, read to its end and
// collected.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "process.h"
#include "shared_posix.h"

namespace blackbox {

namespace {

// What the copies of one run wait on before they start: its writer's close.
int gate[2] = {-1, -1};

// What the runner keeps of one of the child's streams.
struct Stream {
  int read = -1;   // where the runner reads, or -1
  int child = -1;  // what the child gets, or -1 for none
  std::string* bytes = nullptr;
  std::size_t* count = nullptr;  // reads, which are write requests on a message socket
};

void OpenSink(Sink sink, const fs::path& capture, int terminal, Stream& stream) {
  int ends[2];
  switch (sink) {
    case Sink::kFile:
      stream.child = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case Sink::kPipe:
      if (pipe2(ends, O_CLOEXEC) == 0) {
        stream.read = ends[0];
        stream.child = ends[1];
      }
      break;
    case Sink::kRequests:
      // A reader of a sequenced-packet socket gets each write as one message.
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
        shutdown(ends[0], SHUT_WR);
        stream.read = ends[0];
        stream.child = ends[1];
      }
      break;
    case Sink::kScreen:
      if (terminal != -1) stream.child = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
      break;
    case Sink::kWriteOnlyScreen:
      if (terminal != -1) stream.child = open(ptsname(terminal), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      break;
    case Sink::kNull:
      stream.child = open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case Sink::kFull:
      stream.child = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case Sink::kBrokenPipe:
      // No reader is left anywhere, so the first write meets a broken pipe.
      if (pipe2(ends, O_CLOEXEC) == 0) {
        close(ends[0]);
        stream.child = ends[1];
      }
      break;
    case Sink::kNone:
      break;
  }
}

// What a terminal shows of bytes: control sequences take no room, and every
// carriage return is dropped. The terminal puts one before each line feed
// itself, and one there moves nothing a reader sees; one elsewhere, which
// would move the text after it back over the line, is not told apart.
std::string Shown(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') continue;
    if (bytes[i] != '\x1b') {
      text += bytes[i];
    } else if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // Parameters, then one final byte from '@' to '~'.
      for (i += 2; i < bytes.size() && (bytes[i] < '@' || bytes[i] > '~');) ++i;
    } else {
      ++i;
    }
  }
  return text;
}

// The environment of a run: the runner's own, with overrides set over it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item = *entry;
    const std::string_view name = item.substr(0, item.find('='));
    const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](auto& extra) {
      return extra.substr(0, extra.find('=')) == name;
    });
    if (!overridden) entries.emplace_back(item);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// The process primitives.

struct Process {
  pid_t pid = -1;
  int terminal = -1;  // the master side of its screen, or -1
  Stream out;
  Stream err;
  Stream screen;
  Delivered delivered;
  bool ended = false;
};

void ProcessDeleter::operator()(Process* process) const {
  for (const Stream* stream : {&process->screen, &process->out, &process->err}) {
    if (stream->read != -1) close(stream->read);
  }
  if (!process->ended) Terminate(*process);
  delete process;
}

Copy Start(const fs::path& program, const Case& c, const fs::path& cwd, const fs::path& streams,
           std::string& failed) {
  std::vector<std::string> argStrings = {program.string()};
  argStrings.insert(argStrings.end(), c.args.begin(), c.args.end());
  std::vector<std::string> overrides = {kZone};
  overrides.insert(overrides.end(), c.env.begin(), c.env.end());
  std::vector<std::string> envStrings = EnvironmentWith(overrides);
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<char*> envp = Pointers(envStrings);

  // Each copy holds back until every copy of the gate's writer is closed, so
  // that all copies are let go at once.
  if (gate[0] == -1 && pipe2(gate, O_CLOEXEC) != 0) {
    failed = Failed("pipe2");
    return nullptr;
  }
  Copy copy(new Process);
  copy->out.bytes = &copy->delivered.out;
  copy->out.count = &copy->delivered.outRequests;
  copy->err.bytes = &copy->delivered.err;
  copy->err.count = &copy->delivered.errRequests;
  copy->screen.bytes = &copy->delivered.screen;
  const bool screen = c.out == Sink::kScreen || c.out == Sink::kWriteOnlyScreen ||
                      c.err == Sink::kScreen || c.err == Sink::kWriteOnlyScreen;
  if (screen) copy->screen.read = copy->terminal = OpenTerminal();
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  OpenSink(c.out, streams / "stdout", copy->terminal, copy->out);
  OpenSink(c.err, streams / "stderr", copy->terminal, copy->err);
  copy->pid = fork();
  if (copy->pid == 0) {
    close(gate[1]);
    char byte;
    while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    dup2(in, STDIN_FILENO);
    if (copy->out.child == -1 || dup2(copy->out.child, STDOUT_FILENO) == -1) {
      close(STDOUT_FILENO);
    }
    if (copy->err.child == -1 || dup2(copy->err.child, STDERR_FILENO) == -1) {
      close(STDERR_FILENO);
    }
    if (chdir(cwd.c_str()) != 0) _exit(125);
    umask(static_cast<mode_t>(c.umask == -1 ? 022 : c.umask));
    // The program must meet a broken pipe as a user's shell would give it.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in);
  for (const int fd : {copy->out.child, copy->err.child}) {
    if (fd != -1) close(fd);
  }
  if (copy->pid == -1) {
    copy->ended = true;
    failed = Failed("fork");
    return nullptr;
  }
  return copy;
}

void Release() {
  for (int& end : gate) {
    if (end != -1) close(end);
    end = -1;
  }
}

// Reads every stream of every copy together, so that none of them waits on a
// full pipe the runner has not reached, until each writer lets go: end of
// file, or EIO on a pseudo-terminal.
bool Drain(std::span<const Copy> copies, Deadline deadline) {
  std::vector<Stream*> open;
  for (const Copy& copy : copies) {
    for (Stream* stream : {&copy->screen, &copy->out, &copy->err}) {
      if (stream->read != -1) open.push_back(stream);
    }
  }
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> ready;
    ready.reserve(open.size());
    for (const Stream* stream : open) ready.push_back({stream->read, POLLIN, 0});
    if (poll(ready.data(), ready.size(), 1000) <= 0) continue;
    for (std::size_t i = ready.size(); i-- > 0;) {
      if (ready[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(open[i]->read, buffer, sizeof buffer);
      if (got > 0) {
        open[i]->bytes->append(buffer, static_cast<std::size_t>(got));
        if (open[i]->count != nullptr) ++*open[i]->count;
      } else if (got == 0 || errno != EINTR) {
        close(open[i]->read);
        open[i]->read = -1;
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return open.empty();
}

std::optional<int> Wait(Process& copy, Deadline deadline, std::string& trouble) {
  int wstatus = 0;
  pid_t ended = 0;
  while ((ended = waitpid(copy.pid, &wstatus, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  if (ended == 0) return std::nullopt;
  copy.ended = true;
  if (WIFSIGNALED(wstatus)) trouble = "killed by signal " + std::to_string(WTERMSIG(wstatus));
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

void Terminate(Process& copy) {
  kill(copy.pid, SIGKILL);
  while (waitpid(copy.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  copy.ended = true;
}

Delivered& DeliveredBy(Process& copy) {
  copy.delivered.screen = Shown(copy.delivered.screen);
  return copy.delivered;
}

}  // namespace blackbox
