// Starts the program on POSIX systems with fork and exec, natively or through
// an emulator such as Wine, and lays out the file system with POSIX calls.
// As root, runs that must meet a refusal run as uid 65534, since mode bits
// stop nothing for root.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <tuple>

#include "launcher.h"

namespace blackbox {

namespace {

struct Options {
  std::string emulator;
  bool windows = false;  // the program is a Windows one, run by the emulator
  // Set over the environment of a run as uid 65534, e.g. its own Wine prefix.
  std::vector<std::string> unprivilegedEnv;
};

Options options;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Fourteen hours east of UTC, so that a head in UTC, or in the machine's own
// zone, shows.
constexpr const char* kZone = "TZ=XYZ-14";
constexpr time_t kZoneOffset = time_t{14} * 3600;

bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNoGroup, kNoGroup, kNoGroup) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

bool TakeValue(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = arg.substr(name.size() + 1);
  return true;
}

// Hands every entry under root
// Hands every entry under root to uid 65534, so that the modes a layout sets
// are what refuses that user, not the owner.
void GiveToNobody(const fs::path& root) {
  std::error_code ec;
  lchown(root.c_str(), kNobody, kNoGroup);
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    lchown(it->path().c_str(), kNobody, kNoGroup);
  }
}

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
  bool file = false;
  bool requests = false;
  std::string bytes;
  std::size_t count = 0;  // reads, which are write requests on a message socket
};

Stream OpenSink(Sink sink, const fs::path& capture, int terminal) {
  Stream stream;
  int ends[2];
  switch (sink) {
    case Sink::kFile:
      stream.child = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      stream.file = true;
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
        stream.requests = true;
      }
      break;
    case Sink::kScreen:
      if (terminal != -1) stream.child = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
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
  return stream;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a terminal shows of bytes: control sequences (Wine's console hides
// and shows the cursor around each write) take no room, and a carriage
// return before a line feed moves nothing a reader sees.
std::string Shown(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') continue;
    if (bytes[i] != '\x1b') {
      text += bytes[i];
    } else if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // Parameters, then one final byte from '@' to '~'.
      for (i += 2; i < bytes.size() && (bytes[i] < '@' || bytes[i] > '~');) ++i;
    } else if (i + 1 < bytes.size() && bytes[i + 1] == ']') {
      // A window title, up to BEL or ESC backslash.
      for (i += 2; i < bytes.size() && bytes[i] != '\a' && bytes[i] != '\x1b';) ++i;
      if (i < bytes.size() && bytes[i] == '\x1b') ++i;
    } else {
      ++i;
    }
  }
  return text;
}

struct Child {
  pid_t pid = -1;
  fs::path dir;  // where its stream files go
  Stream terminal;
  Stream out;
  Stream err;
};

// Reads every stream of every child together, so that none of them waits
// on a full pipe the runner has not reached, until each writer lets go (end
// of file, or EIO on a pseudo-terminal) or the deadline passes. Returns false
// on the deadline.
bool Drain(std::vector<Child>& children, time_t deadline) {
  std::vector<Stream*> open;
  for (Child& child : children) {
    for (Stream* stream : {&child.terminal, &child.out, &child.err}) {
      if (stream->read != -1) open.push_back(stream);
    }
  }
  while (!open.empty() && time(nullptr) < deadline) {
    std::vector<pollfd> ready;
    ready.reserve(open.size());
    for (const Stream* stream : open) ready.push_back({stream->read, POLLIN, 0});
    if (poll(ready.data(), ready.size(), 1000) <= 0) continue;
    for (std::size_t i = ready.size(); i-- > 0;) {
      if (ready[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(open[i]->read, buffer, sizeof buffer);
      if (got > 0) {
        open[i]->bytes.append(buffer, static_cast<std::size_t>(got));
        ++open[i]->count;
      } else if (got == 0 || errno != EINTR) {
        close(open[i]->read);
        open[i]->read = -1;
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (Stream* stream : open) close(stream->read);
  return open.empty();
}

}  // namespace

bool TakeOption(std::string_view arg) {
  std::string value;
  if (TakeValue(arg, "--emulator", options.emulator)) return true;
  if (TakeValue(arg, "--system", value)) {
    options.windows = value == "windows";
    return true;
  }
  if (TakeValue(arg, "--unprivileged-env", value)) {
    options.unprivilegedEnv.push_back(value);
    return true;
  }
  return false;
}

fs::path RunnerDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ProgramName(std::string_view stem) {
  return std::string(stem) + (options.windows ? ".exe" : "");
}

std::string SinkUnavailable(Sink /*sink*/) { return ""; }

const std::string& RefusalUnavailable(const fs::path& program) {
  static std::map<fs::path, std::string> known;
  if (auto it = known.find(program); it != known.end()) return it->second;
  std::string& why = known[program];
  if (geteuid() != 0) return why;
  std::string winePrefix;
  for (const std::string& var : options.unprivilegedEnv) {
    if (var.starts_with("WINEPREFIX=")) winePrefix = var.substr(var.find('=') + 1);
  }
  if (!options.emulator.empty() && (winePrefix.empty() || !fs::is_directory(winePrefix))) {
    return why = "running as root, and Wine has no prefix of uid 65534's own to run in";
  }
  const std::string launcher = options.emulator.empty() ? program.string() : options.emulator;
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = BecomeNobody() && access(launcher.c_str(), X_OK) == 0 &&
                    access(program.c_str(), R_OK) == 0 &&
                    access(fs::temp_directory_path().c_str(), X_OK) == 0;
    _exit(ok ? 0 : 1);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    why = "running as root, and cannot run the program as uid 65534 to meet real refusals";
  }
  return why;
}

std::string UmaskUnavailable() {
  return options.windows ? "a Windows program's directories take no mode bits" : "";
}

std::vector<Result> Run(const fs::path& cwd, const Launch& launch, int copies) {
  const bool asNobody = launch.refused && geteuid() == 0;
  if (asNobody) GiveToNobody(cwd);

  std::vector<std::string> argStrings;
  if (!options.emulator.empty()) argStrings.push_back(options.emulator);
  argStrings.push_back(launch.program.string());
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> overrides = {kZone};
  overrides.insert(overrides.end(), launch.env.begin(), launch.env.end());
  if (asNobody) {
    overrides.insert(overrides.end(), options.unprivilegedEnv.begin(),
                     options.unprivilegedEnv.end());
  }
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item = *entry;
    const std::string_view name = item.substr(0, item.find('='));
    const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](auto& extra) {
      return extra.substr(0, extra.find('=')) == name;
    });
    if (!overridden) envStrings.emplace_back(item);
  }
  envStrings.insert(envStrings.end(), overrides.begin(), overrides.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (std::string& var : envStrings) envp.push_back(var.data());
  envp.push_back(nullptr);

  // Each child holds back until every copy of the gate's writer is closed,
  // so that all copies are let go at once.
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<Child> children(static_cast<std::size_t>(copies));
  for (std::size_t i = 0; i < children.size(); ++i) {
    Child& child = children[i];
    child.dir = cwd.parent_path() / ("streams" + std::to_string(i));
    fs::create_directories(child.dir);
    if (launch.out == Sink::kScreen || launch.err == Sink::kScreen) {
      child.terminal.read = OpenTerminal();
    }
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    child.out = OpenSink(launch.out, child.dir / "stdout", child.terminal.read);
    child.err = OpenSink(launch.err, child.dir / "stderr", child.terminal.read);
    child.pid = fork();
    if (child.pid == 0) {
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      dup2(in, STDIN_FILENO);
      if (child.out.child == -1 || dup2(child.out.child, STDOUT_FILENO) == -1) {
        close(STDOUT_FILENO);
      }
      if (child.err.child == -1 || dup2(child.err.child, STDERR_FILENO) == -1) {
        close(STDERR_FILENO);
      }
      if (chdir(cwd.c_str()) != 0) _exit(125);
      umask(static_cast<mode_t>(launch.umask == -1 ? 022 : launch.umask));
      // The program must meet a broken pipe as a user's shell would give it.
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (asNobody && !BecomeNobody()) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in);
    for (const int fd : {child.out.child, child.err.child}) {
      if (fd != -1) close(fd);
    }
  }
  close(gate[0]);
  close(gate[1]);

  const time_t deadline = time(nullptr) + 60;
  const bool drained = Drain(children, deadline);
  std::vector<Result> results;
  for (Child& child : children) {
    Result result;
    if (!drained) result.trouble = "a stream was still open 60 s on";
    int wstatus = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child.pid, &wstatus, WNOHANG)) == 0 && time(nullptr) < deadline) {
      usleep(1000);
    }
    if (ended == 0) {
      kill(child.pid, SIGKILL);
      while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      result.trouble += (result.trouble.empty() ? "" : "; ");
      result.trouble += "still running 60 s on, and killed";
    }
    if (ended != 0 && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (ended != 0 && WIFSIGNALED(wstatus)) {
      result.trouble += (result.trouble.empty() ? "" : "; ");
      result.trouble += "killed by signal " + std::to_string(WTERMSIG(wstatus));
    }
    for (auto [stream, sink, text, count, file] :
         {std::tuple{&child.out, launch.out, &result.out, &result.outRequests, "stdout"},
          std::tuple{&child.err, launch.err, &result.err, &result.errRequests, "stderr"}}) {
      if (sink == Sink::kFile) *text = ReadFile(child.dir / file);
      if (sink == Sink::kPipe || sink == Sink::kRequests) *text = stream->bytes;
      *count = stream->count;
    }
    if (launch.out == Sink::kScreen || launch.err == Sink::kScreen) {
      result.screen = Shown(child.terminal.bytes);
    }
    fs::remove_all(child.dir);
    results.push_back(std::move(result));
  }
  return results;
}

std::string CauseText(Cause cause) {
  if (options.windows) {
    // Wine's wording for codes 3, 183 and 5. A Windows runner reads the
    // system's own.
    switch (cause) {
      case Cause::kNotDirectory:
        return "Path not found.";
      case Cause::kExists:
        return "File already exists.";
      case Cause::kAccessDenied:
        return "Access denied.";
    }
  }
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
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::path root = pattern;
  // Open to an unprivileged user, who must reach the working directory.
  fs::permissions(root, fs::perms(0755));
  fs::create_directory(root / "work");
  fs::permissions(root / "work", fs::perms(0755));
  return root;
}

void RemoveScratch(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(root, ec);
}

std::string MakeReadOnlyHidden(const fs::path& path) {
  // POSIX keeps no hidden attribute; read-only is what it has.
  return chmod(path.c_str(), 0444) == 0 ? "" : "chmod: " + std::string(strerror(errno));
}

std::string MakeDirectoryLink(const fs::path& link, const fs::path& target) {
  // Relative, as a user would make it, so that it reads the same anywhere.
  const fs::path relative = target.lexically_relative(link.parent_path());
  return symlink(relative.c_str(), link.c_str()) == 0 ? ""
                                                      : "symlink: " + std::string(strerror(errno));
}

std::string DenyNewEntries(const fs::path& dir) {
  return chmod(dir.c_str(), 0555) == 0 ? "" : "chmod: " + std::string(strerror(errno));
}

std::string CaseUnfolded(const fs::path& scratch) {
  if (options.windows) {
    // Wine folds case itself, above a file system that does not; this side
    // cannot lay that out for it.
    return "the runner's own calls tell CCTV from cctv here";
  }
  const fs::path upper = scratch / "FOLD";
  fs::create_directory(upper);
  const bool folds = fs::is_directory(scratch / "fold");
  fs::remove(upper);
  return folds ? "" : "this file system tells CCTV from cctv";
}

std::vector<std::string> Tree(const fs::path& work) {
  std::vector<std::string> lines;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(work)) {
    const std::string path = entry.path().lexically_relative(work).generic_string();
    const fs::file_status status = entry.symlink_status();
    const char* kind = fs::is_symlink(status) ? "l " : fs::is_directory(status) ? "d " : "f ";
    lines.push_back(kind + path);
  }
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
