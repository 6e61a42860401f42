// The runner's side of a POSIX system: starts the program with fork and
// exec, handing it each kind of standard stream, and lays out the file
// system with POSIX calls. Mode bits are what refuse; a user whom they do
// not stop (root) lacks refusals, and the build runs those rows as another
// user.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "fixtures.h"
#include "process.h"

namespace blackbox {

namespace {

// What the copies of one run wait on before they start: its writer's close.
int gate[2] = {-1, -1};

// Fourteen hours east of UTC, so that a head in UTC, or in the machine's own
// zone, shows.
constexpr const char* kZone = "TZ=XYZ-14";
constexpr time_t kZoneOffset = time_t{14} * 3600;

std::string Failed(const char* call) { return std::string(call) + ": " + strerror(errno); }

int OpenTerminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master == -1) return -1;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return -1;
  }
  return master;
}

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

// What a terminal shows of bytes: control sequences take no room, and a
// carriage return before a line feed moves nothing a reader sees.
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

// Whether a sink's device or kind of socket is here, found out by trying.
std::string TrySink(Sink sink) {
  int ends[2];
  switch (sink) {
    case Sink::kFull: {
      const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      const bool full = fd != -1 && write(fd, "x", 1) == -1 && errno == ENOSPC;
      if (fd != -1) close(fd);
      return full ? "" : "no /dev/full here that refuses every write for want of space";
    }
    case Sink::kRequests:
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return "no sequenced-packet sockets here, to count write requests: " + Failed("socketpair");
      }
      close(ends[0]);
      close(ends[1]);
      return "";
    case Sink::kScreen:
    case Sink::kWriteOnlyScreen: {
      const int master = OpenTerminal();
      if (master == -1) return "no pseudo-terminal here: " + Failed("posix_openpt");
      close(master);
      return "";
    }
    default:
      return "";
  }
}

// Lays out what need asks for in a scratch folder, and looks whether the
// system shows it as asked.
std::string TryNeed(Need need) {
  const fs::path root = MakeScratch();
  const fs::path work = root / "work";
  std::string why;
  switch (need) {
    case Need::kRefusal:
      if (mkdir((work / "closed").c_str(), 0555) != 0) {
        why = "cannot try a refusal: " + Failed("mkdir");
      } else if (mkdir((work / "closed/entry").c_str(), 0755) == 0) {
        why = "mode bits do not stop this user (uid " + std::to_string(geteuid()) +
              "), as they do not stop root";
      }
      break;
    case Need::kUmask:
    case Need::kLanguage:
      break;
    case Need::kCaseFolding:
      mkdir((work / "FOLD").c_str(), 0755);
      if (!fs::is_directory(work / "fold")) why = "this file system tells CCTV from cctv";
      break;
    case Need::kDirectoryLink:
    case Need::kFileLink:
    case Need::kDanglingLink:
      if (symlink("gone", (work / "link").c_str()) != 0) {
        why = "no symbolic links here: " + Failed("symlink");
      }
      break;
    case Need::kFifo:
      if (mkfifo((work / "fifo").c_str(), 0644) != 0) why = "no FIFOs here: " + Failed("mkfifo");
      break;
  }
  RemoveScratch(root);
  if (!why.empty() || need != Need::kLanguage) return why;
  const locale_t wanted = newlocale(LC_ALL_MASK, kOtherLanguage, nullptr);
  if (wanted == nullptr) {
    return std::string("no ") + kOtherLanguage + " locale here (locale -a lists the locales made)";
  }
  const locale_t plain = newlocale(LC_ALL_MASK, "C", nullptr);
  const bool same = std::string_view(strerror_l(ENOTDIR, wanted)) == strerror_l(ENOTDIR, plain);
  freelocale(wanted);
  freelocale(plain);
  return same ? std::string("the C library has no messages in ") + kOtherLanguage +
                    " here (Debian: libc-l10n)"
              : "";
}

// Lists dir under work into lines, without following a link, and without
// going into a folder that cannot be listed.
void Walk(const fs::path& work, const fs::path& dir, std::vector<std::string>& lines) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string path = entry.path().lexically_relative(work).generic_string();
    std::error_code unknown;
    const fs::file_status status = entry.symlink_status(unknown);
    if (fs::is_symlink(status)) {
      lines.push_back("l " + path);
    } else if (fs::is_directory(status)) {
      lines.push_back("d " + path);
      Walk(work, entry.path(), lines);
    } else {
      lines.push_back((fs::is_regular_file(status) ? "f " : "p ") + path);
    }
  }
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

// The fixtures.

std::string SystemName() {
  struct utsname names {};
  if (uname(&names) != 0) return "an unnamed system";
  return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

std::string ProgramVersion(const fs::path& /*program*/) { return ""; }

fs::path RunnerDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ProgramName(std::string_view stem) { return std::string(stem); }

std::string NotAProgram(const fs::path& path) {
  if (!fs::is_regular_file(path)) return "no program at " + path.string();
  if (access(path.c_str(), X_OK) != 0) return path.string() + " is not executable";
  return "";
}

bool OnTerminal() { return isatty(STDOUT_FILENO) != 0; }

std::string Lacks(Sink sink) {
  static std::map<Sink, std::string> known;
  if (auto it = known.find(sink); it != known.end()) return it->second;
  return known[sink] = TrySink(sink);
}

std::string Lacks(Need need) {
  static std::map<Need, std::string> known;
  if (auto it = known.find(need); it != known.end()) return it->second;
  return known[need] = TryNeed(need);
}

std::string CauseText(Cause cause) {
  switch (cause) {
    case Cause::kNotDirectory:
      return strerror(ENOTDIR);
    case Cause::kExists:
      return strerror(EEXIST);
    case Cause::kAccessDenied:
      return strerror(EACCES);
  }
  return "";
}

std::string LocalHead(int shift) {
  const time_t shifted = time(nullptr) + kZoneOffset + shift;
  struct tm fields {};
  gmtime_r(&shifted, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &fields);
  return text;
}

fs::path MakeScratch() {
  std::string pattern = (fs::temp_directory_path() / "hello-blackbox-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(Failed("mkdtemp"));
  fs::path root = pattern;
  fs::create_directory(root / "work");
  return root;
}

void RemoveScratch(const fs::path& root) {
  // A case may have closed a folder to its owner; the owner may always open
  // it again. Links are not followed.
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(root, ec))) {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      RemoveScratch(it->path());
    }
  }
  fs::remove(root, ec);
}

std::string MakeReadOnlyHidden(const fs::path& path) {
  // POSIX keeps no hidden attribute; read-only is what it has.
  return chmod(path.c_str(), 0444) == 0 ? "" : Failed("chmod");
}

std::string MakeDirectoryLink(const fs::path& link, const fs::path& target) {
  // Relative, as a user would make it, so that it reads the same anywhere.
  const fs::path relative = target.lexically_relative(link.parent_path());
  return symlink(relative.c_str(), link.c_str()) == 0 ? "" : Failed("symlink");
}

std::string MakeFileLink(const fs::path& link, const fs::path& target) {
  return MakeDirectoryLink(link, target);
}

std::string MakeFifo(const fs::path& path) {
  return mkfifo(path.c_str(), 0644) == 0 ? "" : Failed("mkfifo");
}

std::string DenyNewEntries(const fs::path& dir) {
  return chmod(dir.c_str(), 0555) == 0 ? "" : Failed("chmod");
}

std::string DenyEverything(const fs::path& dir) {
  return chmod(dir.c_str(), 0) == 0 ? "" : Failed("chmod");
}

std::vector<std::string> Tree(const fs::path& work) {
  std::vector<std::string> lines;
  Walk(work, work, lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Mode(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "none";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode) & 07777);
  return text;
}

std::string Identity(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace blackbox
