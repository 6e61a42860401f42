// Starts the program on POSIX systems with fork and exec, natively or through
// an emulator such as Wine, and lays out the file system with POSIX calls.
// As root, runs that must meet a refusal run as uid 65534, since mode bits
// stop nothing for root.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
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
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "launcher.h"

namespace blackbox {

namespace {

struct Options {
  std::string emulator;
  bool windows = false;  // the program is a Windows one, run by the emulator
  // The Windows runner, which tells this system's texts when the program is
  // a Windows one.
  std::string windowsRunner;
  // Set over the environment of a run as uid 65534, e.g. its own Wine prefix.
  std::vector<std::string> unprivilegedEnv;
};

Options options;

// What the copies of one run wait on before they start: its writer's close.
int gate[2] = {-1, -1};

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

// Whether uid 65534 can run program, in a scratch folder.
bool NobodyCanRun(const fs::path& program) {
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
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// The copies of programs that uid 65534 runs in their place, in a folder
// that goes when the runner ends.
std::map<fs::path, fs::path> nobodyCopies;
struct CopiesFolder {
  fs::path path;
  ~CopiesFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
} copiesFolder;

fs::path CopyForNobody(const fs::path& program) {
  std::error_code ec;
  if (copiesFolder.path.empty()) {
    std::string pattern = (fs::temp_directory_path() / "hello-blackbox-programs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    copiesFolder.path = pattern;
    fs::permissions(copiesFolder.path, fs::perms(0755), ec);
  }
  const fs::path copy = copiesFolder.path / program.filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
  fs::permissions(copy, fs::perms(0755), ec);
  return ec ? fs::path() : copy;
}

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
  std::string bytes;
  std::size_t count = 0;  // reads, which are write requests on a message socket
};

Stream OpenSink(Sink sink, const fs::path& capture, int terminal) {
  Stream stream;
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

// What the Windows runner prints when asked for one of the system's texts,
// run as the program is, under the emulator; cached, since each ask starts
// the emulator.
std::string AskWindowsRunner(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  static std::map<std::pair<std::vector<std::string>, std::vector<std::string>>, std::string> known;
  if (auto it = known.find({args, env}); it != known.end()) return it->second;
  if (options.windowsRunner.empty()) {
    throw std::runtime_error(
        "the program is a Windows one, and no Windows runner was given to tell its system's "
        "texts; give --windows-runner=PATH");
  }
  std::vector<std::string> argStrings = {options.emulator, options.windowsRunner};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = EnvironmentWith(env);
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<char*> envp = Pointers(envStrings);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(ends[1]);
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(ends[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || text.empty()) {
    throw std::runtime_error("the Windows runner " + options.windowsRunner +
                             " did not tell the system's text for " + args.front());
  }
  return known[{args, env}] = text;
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
        return "no sequenced-packet sockets here, to count write requests: " +
               std::string(strerror(errno));
      }
      close(ends[0]);
      close(ends[1]);
      return "";
    case Sink::kScreen: {
      const int master = OpenTerminal();
      if (master == -1) return "no pseudo-terminal here: " + std::string(strerror(errno));
      close(master);
      return "";
    }
    default:
      return "";
  }
}

}  // namespace

struct Process {
  pid_t pid = -1;
  fs::path dir;  // where its stream files go
  Stream terminal;
  Stream out;
  Stream err;
  bool ended = false;
};

void ProcessDeleter::operator()(Process* process) const {
  for (Stream* stream : {&process->terminal, &process->out, &process->err}) {
    if (stream->read != -1) close(stream->read);
  }
  if (!process->ended) {
    kill(process->pid, SIGKILL);
    waitpid(process->pid, nullptr, 0);
  }
  delete process;
}

bool TakeOption(std::string_view arg) {
  std::string value;
  if (TakeValue(arg, "--emulator", options.emulator)) return true;
  if (TakeValue(arg, "--windows-runner", options.windowsRunner)) return true;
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

std::string_view OptionUsage() {
  return "  --emulator=PATH    run the program through this, such as Wine\n"
         "  --system=windows   the program is a Windows one\n"
         "  --windows-runner=PATH\n"
         "                     the Windows runner, which tells a Windows program's texts\n"
         "  --unprivileged-env=NAME=VALUE\n"
         "                     set for a run as uid 65534, such as its Wine prefix\n";
}

fs::path RunnerDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ProgramName(std::string_view stem) {
  return std::string(stem) + (options.windows ? ".exe" : "");
}

bool OnTerminal() { return isatty(STDOUT_FILENO) != 0; }

std::string SinkUnavailable(Sink sink) {
  static std::map<Sink, std::string> known;
  if (auto it = known.find(sink); it != known.end()) return it->second;
  return known[sink] = TrySink(sink);
}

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
  if (NobodyCanRun(program)) return why;
  // A program in a tree that uid 65534 cannot reach, such as a clone under
  // /root, runs as a copy of it in a folder that user can. Ours need nothing
  // beside them.
  if (fs::path copy = CopyForNobody(program); !copy.empty() && NobodyCanRun(copy)) {
    nobodyCopies[program] = copy;
    return why;
  }
  return why = "running as root, and cannot run the program as uid 65534 to meet real refusals";
}

std::string UmaskUnavailable() {
  return options.windows ? "a Windows program's directories take no mode bits" : "";
}

std::string LanguageUnavailable(const std::vector<std::string>& env) {
  std::string name;
  for (const std::string& var : env) {
    if (var.starts_with("LC_ALL=")) name = var.substr(var.find('=') + 1);
  }
  if (options.windows) {
    const std::string asked = "--cause=" + std::string(CauseName(Cause::kNotDirectory));
    if (AskWindowsRunner({asked, "--language=default"}, env) == CauseText(Cause::kNotDirectory)) {
      return "the system's default language under LC_ALL=" + name +
             " is US English here too (locale -a lists the locales made)";
    }
    return "";
  }
  const locale_t wanted = newlocale(LC_ALL_MASK, name.c_str(), nullptr);
  if (wanted == nullptr) return "no " + name + " locale here (locale -a lists the locales made)";
  const locale_t plain = newlocale(LC_ALL_MASK, "C", nullptr);
  const bool same = std::string_view(strerror_l(ENOTDIR, wanted)) == strerror_l(ENOTDIR, plain);
  freelocale(wanted);
  freelocale(plain);
  return same ? "the C library has no messages in " + name + " here (Debian: libc-l10n)" : "";
}

Copy Start(const fs::path& cwd, const fs::path& streams, const Launch& launch,
           std::string& failed) {
  const bool asNobody = launch.refused && geteuid() == 0;
  if (asNobody) GiveToNobody(cwd);

  std::vector<std::string> argStrings;
  if (!options.emulator.empty()) argStrings.push_back(options.emulator);
  const auto copied = asNobody ? nobodyCopies.find(launch.program) : nobodyCopies.end();
  argStrings.push_back(copied != nobodyCopies.end() ? copied->second.string()
                                                    : launch.program.string());
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> overrides = {kZone};
  overrides.insert(overrides.end(), launch.env.begin(), launch.env.end());
  if (asNobody) {
    overrides.insert(overrides.end(), options.unprivilegedEnv.begin(),
                     options.unprivilegedEnv.end());
  }
  std::vector<std::string> envStrings = EnvironmentWith(overrides);
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<char*> envp = Pointers(envStrings);

  // Each copy holds back until every copy of the gate's writer is closed, so
  // that all copies are let go at once.
  if (gate[0] == -1 && pipe2(gate, O_CLOEXEC) != 0) {
    failed = "pipe2: " + std::string(strerror(errno));
    return nullptr;
  }
  Copy copy(new Process);
  copy->dir = streams;
  if (launch.out == Sink::kScreen || launch.err == Sink::kScreen) {
    copy->terminal.read = OpenTerminal();
  }
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  copy->out = OpenSink(launch.out, streams / "stdout", copy->terminal.read);
  copy->err = OpenSink(launch.err, streams / "stderr", copy->terminal.read);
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
  for (const int fd : {copy->out.child, copy->err.child}) {
    if (fd != -1) close(fd);
  }
  if (copy->pid == -1) {
    copy->ended = true;
    failed = "fork: " + std::string(strerror(errno));
    return nullptr;
  }
  return copy;
}

void Release(std::span<const Copy> /*copies*/) {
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
    for (Stream* stream : {&copy->terminal, &copy->out, &copy->err}) {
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
        open[i]->bytes.append(buffer, static_cast<std::size_t>(got));
        ++open[i]->count;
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

void ReadBack(Process& copy, const Launch& launch, Result& result) {
  for (auto [stream, sink, text, count, file] :
       {std::tuple{&copy.out, launch.out, &result.out, &result.outRequests, "stdout"},
        std::tuple{&copy.err, launch.err, &result.err, &result.errRequests, "stderr"}}) {
    if (sink == Sink::kFile) *text = ReadWhole(copy.dir / file);
    if (sink == Sink::kPipe || sink == Sink::kRequests) *text = stream->bytes;
    *count = stream->count;
  }
  if (launch.out == Sink::kScreen || launch.err == Sink::kScreen) {
    result.screen = Shown(copy.terminal.bytes);
  }
}

std::string CauseText(Cause cause, bool defaultLanguage) {
  if (options.windows) {
    // The system's texts are the Windows system's; only a runner on it can
    // read them.
    std::vector<std::string> args = {"--cause=" + std::string(CauseName(cause))};
    if (defaultLanguage) args.emplace_back("--language=default");
    return AskWindowsRunner(args, {});
  }
  const int code = cause == Cause::kNotDirectory ? ENOTDIR
                   : cause == Cause::kExists     ? EEXIST
                                                 : EACCES;
  if (!defaultLanguage) return strerror(code);
  const locale_t local = newlocale(LC_ALL_MASK, "", nullptr);
  if (local == nullptr) return strerror(code);
  std::string text = strerror_l(code, local);
  freelocale(local);
  return text;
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

std::string MakeFileLink(const fs::path& link, const fs::path& target) {
  return MakeDirectoryLink(link, target);
}

std::string DenyNewEntries(const fs::path& dir) {
  return chmod(dir.c_str(), 0555) == 0 ? "" : "chmod: " + std::string(strerror(errno));
}

std::string DenyEverything(const fs::path& dir) {
  return chmod(dir.c_str(), 0) == 0 ? "" : "chmod: " + std::string(strerror(errno));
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
