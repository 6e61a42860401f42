// Starts the program as a user would, natively or through Wine, each case in a
// scratch working directory of its own, and checks the exact bytes on both
// streams, the exit status and the tree left behind.
//
//   blackbox_test --program=PATH [--emulator=PATH] [--system=posix|windows]
//                 [--line-probe=PATH] [--rounds=N] [--unprivileged-env=NAME=VALUE]...
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "line_probe.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string program;
  std::string emulator;
  std::string system = "posix";
  std::string lineProbe;  // writes kLineInScripts through the platform layer
  int rounds = 40;
  // Set over the environment of a run as uid 65534, e.g. its own Wine prefix.
  std::vector<std::string> unprivilegedEnv;
};

Options options;

bool IsPosix() { return options.system == "posix"; }

// The cause texts that each system gives for the failures the cases meet.
struct Causes {
  std::string notDirectory;
  std::string exists;
  std::string accessDenied;
};

const Causes& ExpectedCauses() {
  static const Causes posix{"Not a directory", "File exists", "Permission denied"};
  // Wine's own wording; Windows says "The system cannot find the path
  // specified." and "Access is denied." for the same codes 3 and 5.
  static const Causes windows{"Path not found.", "File already exists.", "Access denied."};
  return IsPosix() ? posix : windows;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Where a standard stream of the program goes. kTerminal puts it on a
// pseudo-terminal, the same one for both streams, as a console window would
// be; kPipe on a pipe that the test reads.
enum class Sink { kCapture, kClosed, kFull, kBrokenPipe, kTerminal, kPipe };

struct Launch {
  std::vector<std::string> args = {};
  Sink out = Sink::kCapture;
  Sink err = Sink::kCapture;
  mode_t umask = 022;
  bool unprivileged = false;
  std::vector<std::string> env = {};  // NAME=VALUE, over the inherited environment
  std::string program = {};           // in place of --program
};

struct Result {
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::string terminal;  // every byte the pseudo-terminal was sent
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch root holding the working directory "work" and the captured
// streams, removed afterwards whatever modes a case left on it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "hello-blackbox-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // Open to an unprivileged user, who must reach the working directory.
    fs::permissions(root_, fs::perms(0755));
    fs::create_directory(Work());
    fs::permissions(Work(), fs::perms(0755));
  }

  ~Scratch() {
    std::error_code ec;
    fs::permissions(Work(), fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(root_, ec);
  }

  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  [[nodiscard]] fs::path Root() const { return root_; }
  [[nodiscard]] fs::path Work() const { return root_ / "work"; }

 private:
  fs::path root_;
};

// The ends of a child's streams that stay with the test: -1 where there is
// nothing to read.
struct Child {
  pid_t pid = -1;
  int terminal = -1;  // the pseudo-terminal's master side
  int outPipe = -1;
  int errPipe = -1;
};

// The child's end of sink, or -1 for a closed stream. *readEnd gets the
// test's end, where the test reads what the child writes.
int OpenSink(Sink sink, const fs::path& capture, int terminal, int* readEnd) {
  switch (sink) {
    case Sink::kCapture:
      return open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    case Sink::kFull:
      return open("/dev/full", O_WRONLY | O_CLOEXEC);
    case Sink::kBrokenPipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return -1;
      // No reader is left anywhere, so the first write meets a broken pipe.
      close(ends[0]);
      return ends[1];
    }
    case Sink::kTerminal:
      return terminal == -1 ? -1 : open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    case Sink::kPipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return -1;
      *readEnd = ends[0];
      return ends[1];
    }
    case Sink::kClosed:
      break;
  }
  return -1;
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

// Starts the program in cwd. When gate is not -1 the child holds back until
// every copy of gateWriter is closed, so that copies can be let go at once.
Child Spawn(const fs::path& cwd, const Launch& launch, const fs::path& outFile,
            const fs::path& errFile, int gate = -1, int gateWriter = -1) {
  std::vector<std::string> argStrings;
  if (!options.emulator.empty()) argStrings.push_back(options.emulator);
  argStrings.push_back(launch.program.empty() ? options.program : launch.program);
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());

  std::vector<std::string> overrides = launch.env;
  if (launch.unprivileged) {
    overrides.insert(overrides.end(), options.unprivilegedEnv.begin(),
                     options.unprivilegedEnv.end());
  }
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item = *entry;
    const std::string_view name = item.substr(0, item.find('='));
    bool overridden = false;
    for (const std::string& extra : overrides) {
      overridden = overridden || extra.substr(0, extra.find('=')) == name;
    }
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

  Child child;
  if (launch.out == Sink::kTerminal || launch.err == Sink::kTerminal) {
    child.terminal = OpenTerminal();
  }
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = OpenSink(launch.out, outFile, child.terminal, &child.outPipe);
  const int err = OpenSink(launch.err, errFile, child.terminal, &child.errPipe);

  child.pid = fork();
  if (child.pid == 0) {
    if (gate != -1) {
      close(gateWriter);
      char byte;
      while (read(gate, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    dup2(in, STDIN_FILENO);
    if (out == -1 || dup2(out, STDOUT_FILENO) == -1) close(STDOUT_FILENO);
    if (err == -1 || dup2(err, STDERR_FILENO) == -1) close(STDERR_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(125);
    umask(launch.umask);
    // The program must meet a broken pipe as a user's shell would give it one.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.unprivileged &&
        (setgroups(0, nullptr) != 0 || setresgid(kNoGroup, kNoGroup, kNoGroup) != 0 ||
         setresuid(kNobody, kNobody, kNobody) != 0)) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in);
  if (out != -1) close(out);
  if (err != -1) close(err);
  return child;
}

// Reads fd until every writer has let go of it (end of file, or EIO on a
// pseudo-terminal). A writer that holds on past the deadline fails the test
// rather than hang the suite.
std::string Drain(int fd) {
  std::string bytes;
  if (fd == -1) return bytes;
  const time_t deadline = time(nullptr) + 60;
  bool open = true;
  while (open && time(nullptr) < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      open = false;
    }
  }
  if (open) ADD_FAILURE() << "a stream was still held open 60 s on";
  close(fd);
  return bytes;
}

Result Wait(const Child& child, const fs::path& outFile, const fs::path& errFile) {
  Result result;
  result.terminal = Drain(child.terminal);
  const std::string outPiped = Drain(child.outPipe);
  const std::string errPiped = Drain(child.errPipe);
  int wstatus = 0;
  while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = child.outPipe == -1 ? ReadFile(outFile) : outPiped;
  result.err = child.errPipe == -1 ? ReadFile(errFile) : errPiped;
  return result;
}

Result Execute(const Scratch& scratch, const Launch& launch) {
  const fs::path outFile = scratch.Root() / "stdout";
  const fs::path errFile = scratch.Root() / "stderr";
  return Wait(Spawn(scratch.Work(), launch, outFile, errFile), outFile, errFile);
}

std::string Octal(fs::perms perms) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(perms) & 07777);
  return text;
}

// Every entry under work, one line each, sorted: "d MODE path" for a
// directory, "f path" for a file, "l path -> target" for a symlink.
std::vector<std::string> Tree(const fs::path& work) {
  std::vector<std::string> lines;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(work)) {
    const std::string path = entry.path().lexically_relative(work).generic_string();
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      lines.push_back("l " + path + " -> " + fs::read_symlink(entry.path()).string());
    } else if (fs::is_directory(status)) {
      lines.push_back("d " + Octal(status.permissions()) + " " + path);
    } else {
      lines.push_back("f " + path);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool IsHead(std::string_view text) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

constexpr std::size_t kHeadSize = 20;

// stderr must be empty when text is, and otherwise exactly one line: a date
// and time head, then text, then one line feed.
void ExpectLogLine(const std::string& err, const std::string& text) {
  if (text.empty()) {
    EXPECT_EQ(err, "");
    return;
  }
  EXPECT_TRUE(IsHead(err.substr(0, kHeadSize))) << "stderr: " << err;
  EXPECT_EQ(err.substr(std::min(err.size(), kHeadSize)), text + "\n");
}

// Why cases that need a refusal from the file system cannot run here, or
// empty when they can: run as ourselves, or as nobody when we are root.
std::string RefusalUnavailable() {
  if (geteuid() != 0) return "";
  std::string winePrefix;
  for (const std::string& var : options.unprivilegedEnv) {
    if (var.starts_with("WINEPREFIX=")) winePrefix = var.substr(var.find('=') + 1);
  }
  if (!options.emulator.empty() && (winePrefix.empty() || !fs::is_directory(winePrefix))) {
    return "running as root, and Wine has no prefix of uid 65534's own to run in";
  }
  const std::string& launcher = options.emulator.empty() ? options.program : options.emulator;
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = setgroups(0, nullptr) == 0 && setresgid(kNoGroup, kNoGroup, kNoGroup) == 0 &&
                    setresuid(kNobody, kNobody, kNobody) == 0 &&
                    access(launcher.c_str(), X_OK) == 0 &&
                    access(options.program.c_str(), R_OK) == 0 &&
                    access(fs::temp_directory_path().c_str(), X_OK) == 0;
    _exit(ok ? 0 : 1);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return "";
  return "running as root, and cannot run the program as uid 65534 to meet real refusals";
}

void MakeFile(const fs::path& path) { std::ofstream(path) << "not a directory\n"; }

constexpr std::string_view kGreeting = "Hello Go\n";

const std::vector<std::string> kMade = {"d 0755 cctv", "d 0755 cctv/abc"};

struct Case {
  const char* name = "";
  std::function<void(const fs::path& work)> setup = nullptr;
  Launch launch = {};
  int status = 0;
  std::string out = {};
  const char* failedPath = nullptr;  // the path the log line names, if any
  std::string Causes::*cause = nullptr;
  std::vector<std::string> tree = {};
  bool posixOnly = false;
  bool needsRefusal = false;
};

std::vector<Case> Cases() {
  const auto cctvFile = [](const fs::path& work) { MakeFile(work / "cctv"); };
  const std::string greeting(kGreeting);
  const std::vector<std::string> fileOnly = {"f cctv"};
  const auto notDir = &Causes::notDirectory;
  const auto denied = &Causes::accessDenied;

  // clang-format off
  return {
      {.name = "Fresh", .out = greeting, .tree = kMade},
      {.name = "ArgumentsIgnored", .launch = {.args = {"-h", "--version", "two words", ""}},
       .out = greeting, .tree = kMade},
      {.name = "OnlyLeafMissing",
       .setup = [](const fs::path& work) {
         fs::create_directory(work / "cctv");
         fs::permissions(work / "cctv", fs::perms(0700));
       },
       .out = greeting, .tree = {"d 0700 cctv", "d 0755 cctv/abc"}},
      {.name = "CctvIsFile", .setup = cctvFile,
       .status = 1, .failedPath = "cctv", .cause = notDir, .tree = fileOnly},
      {.name = "AbcIsFile",
       .setup = [](const fs::path& work) {
         fs::create_directory(work / "cctv");
         MakeFile(work / "cctv" / "abc");
       },
       .status = 1, .failedPath = "cctv/abc", .cause = notDir,
       .tree = {"d 0755 cctv", "f cctv/abc"}},
      {.name = "CctvSymlinkToDirectory",
       .setup = [](const fs::path& work) {
         fs::create_directory(work / "real");
         fs::create_directory_symlink("real", work / "cctv");
       },
       .out = greeting, .tree = {"d 0755 real", "d 0755 real/abc", "l cctv -> real"},
       .posixOnly = true},
      {.name = "CctvDanglingSymlink",
       .setup = [](const fs::path& work) {
         fs::create_directory_symlink("nowhere", work / "cctv");
       },
       .status = 1, .failedPath = "cctv", .cause = &Causes::exists,
       .tree = {"l cctv -> nowhere"}, .posixOnly = true},
      {.name = "WorkingDirectoryRefusesEntries",
       .setup = [](const fs::path& work) { fs::permissions(work, fs::perms(0555)); },
       .status = 1, .failedPath = "cctv", .cause = denied, .tree = {}, .needsRefusal = true},
      {.name = "CctvRefusesEntries",
       .setup = [](const fs::path& work) {
         fs::create_directory(work / "cctv");
         fs::permissions(work / "cctv", fs::perms(0555));
       },
       .status = 1, .failedPath = "cctv/abc", .cause = denied, .tree = {"d 0555 cctv"},
       .needsRefusal = true},
      // The umask takes the owner's write bit from the new "cctv", so the walk
      // fails one level down and must leave "cctv" behind.
      {.name = "CctvMadeThenAbcRefused",
       .setup = [](const fs::path& work) { fs::permissions(work, fs::perms(0777)); },
       .launch = {.umask = 0222},
       .status = 1, .failedPath = "cctv/abc", .cause = denied, .tree = {"d 0555 cctv"},
       .posixOnly = true, .needsRefusal = true},
      {.name = "Umask0", .launch = {.umask = 0},
       .out = greeting, .tree = {"d 0777 cctv", "d 0777 cctv/abc"}, .posixOnly = true},
      {.name = "Umask027", .launch = {.umask = 027},
       .out = greeting, .tree = {"d 0750 cctv", "d 0750 cctv/abc"}, .posixOnly = true},
      {.name = "StdoutClosed", .launch = {.out = Sink::kClosed}, .tree = kMade},
      {.name = "StdoutFull", .launch = {.out = Sink::kFull}, .tree = kMade},
      {.name = "StdoutBrokenPipe", .launch = {.out = Sink::kBrokenPipe}, .tree = kMade},
      {.name = "StderrClosedOnFailure", .setup = cctvFile, .launch = {.err = Sink::kClosed},
       .status = 1, .tree = fileOnly},
      {.name = "StderrFullOnFailure", .setup = cctvFile, .launch = {.err = Sink::kFull},
       .status = 1, .tree = fileOnly},
      {.name = "StderrBrokenPipeOnFailure", .setup = cctvFile,
       .launch = {.err = Sink::kBrokenPipe}, .status = 1, .tree = fileOnly},
  };
  // clang-format on
}

// Names a case in test output, in place of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Table : public testing::TestWithParam<Case> {};

TEST_P(Table, Run) {
  const Case& c = GetParam();
  if (c.posixOnly && !IsPosix()) GTEST_SKIP() << c.name << " needs POSIX file modes or symlinks";
  Launch launch = c.launch;
  if (c.needsRefusal) {
    if (const std::string why = RefusalUnavailable(); !why.empty()) {
      GTEST_SKIP() << c.name << ": " << why;
    }
    launch.unprivileged = geteuid() == 0;
  }
  Scratch scratch;
  if (c.setup) c.setup(scratch.Work());

  const Result result = Execute(scratch, launch);

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  std::string text;
  if (c.failedPath != nullptr)
    text = "mkdir " + std::string(c.failedPath) + ": " + ExpectedCauses().*c.cause;
  ExpectLogLine(result.err, text);
  EXPECT_EQ(Tree(scratch.Work()), c.tree);
}

INSTANTIATE_TEST_SUITE_P(Cases, Table, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

struct Snapshot {
  std::vector<std::string> tree;
  std::vector<std::string> identities;  // inode and change time of each entry
};

Snapshot Take(const fs::path& work) {
  Snapshot snapshot{Tree(work), {}};
  for (const char* path : {"cctv", "cctv/abc"}) {
    struct stat st {};
    lstat((work / path).c_str(), &st);
    std::ostringstream identity;
    identity << path << " " << st.st_ino << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec
             << " " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
    snapshot.identities.push_back(identity.str());
  }
  return snapshot;
}

TEST(Rerun, GreetsAgainAndChangesNothing) {
  Scratch scratch;
  const Result first = Execute(scratch, {});
  ASSERT_EQ(first.status, 0);
  const Snapshot before = Take(scratch.Work());

  const Result second = Execute(scratch, {});

  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, kGreeting);
  EXPECT_EQ(second.err, "");
  const Snapshot after = Take(scratch.Work());
  EXPECT_EQ(after.tree, kMade);
  EXPECT_EQ(after.identities, before.identities);
}

std::string Head(time_t utc, int offsetSeconds) {
  const time_t shifted = utc + offsetSeconds;
  struct tm fields {};
  gmtime_r(&shifted, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &fields);
  return text;
}

// Fourteen hours east of UTC, so that a head in UTC, or in the machine's own
// zone, shows.
TEST(Clock, HeadIsLocalTimeInTheRunsZone) {
  constexpr int kOffset = 14 * 3600;
  Scratch scratch;
  MakeFile(scratch.Work() / "cctv");
  Launch launch;
  launch.env = {"TZ=XYZ-14"};

  const time_t before = time(nullptr);
  const Result result = Execute(scratch, launch);
  const time_t after = time(nullptr);

  ASSERT_EQ(result.status, 1);
  ASSERT_GE(result.err.size(), kHeadSize);
  const std::string head = result.err.substr(0, kHeadSize);
  bool inRange = false;
  for (time_t t = before; t <= after; ++t) inRange = inRange || head == Head(t, kOffset);
  EXPECT_TRUE(inRange) << "head \"" << head << "\", expected from \"" << Head(before, kOffset)
                       << "\" to \"" << Head(after, kOffset) << "\"";
}

// Copies let go together on one fresh directory race each other through
// every stat and mkdir; each must still greet.
TEST(Concurrent, EveryCopyGreets) {
  constexpr int kCopies = 16;
  for (int round = 0; round < options.rounds; ++round) {
    Scratch scratch;
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::vector<Child> children;
    for (int copy = 0; copy < kCopies; ++copy) {
      const std::string tag = std::to_string(copy);
      children.push_back(Spawn(scratch.Work(), {}, scratch.Root() / ("out" + tag),
                               scratch.Root() / ("err" + tag), gate[0], gate[1]));
    }
    close(gate[0]);
    // Each child closed its own copy of the writer; this last one lets them go.
    close(gate[1]);
    for (int copy = 0; copy < kCopies; ++copy) {
      const std::string tag = std::to_string(copy);
      const Result result =
          Wait(children[copy], scratch.Root() / ("out" + tag), scratch.Root() / ("err" + tag));
      EXPECT_EQ(result.status, 0) << "round " << round << " copy " << copy;
      EXPECT_EQ(result.out, kGreeting) << "round " << round << " copy " << copy;
      EXPECT_EQ(result.err, "") << "round " << round << " copy " << copy;
    }
    EXPECT_EQ(Tree(scratch.Work()), kMade) << "round " << round;
    if (HasFailure()) break;
  }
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

// A run whose output a person reads: on a terminal, or through a pipe.
struct Screen {
  const char* name = "";
  bool probe = false;  // the line probe, in place of the program
  std::vector<std::string> args = {};
  bool cctvIsFile = false;
  Sink out = Sink::kTerminal;
  Sink err = Sink::kTerminal;
  int status = 0;
  std::string text = {};                 // what shows, or arrives on the pipe
  std::string logLine = {};              // or: a log line's text, after its head
  std::string Causes::*cause = nullptr;  // appended to logLine
};

std::vector<Screen> ScreenCases() {
  const std::string scripts(kLineInScripts);
  const auto notDir = &Causes::notDirectory;
  // clang-format off
  return {
      {.name = "LineInScriptsShowsIntact", .probe = true, .text = scripts + "\n"},
      {.name = "FailureLineInScriptsShowsIntact", .probe = true, .args = {"err"}, .status = 1,
       .logLine = "mkdir " + scripts + ": ", .cause = notDir},
      {.name = "LineInScriptsOnPipeIsItsUtf8Bytes", .probe = true, .out = Sink::kPipe,
       .err = Sink::kCapture, .text = scripts + "\n"},
      {.name = "GreetingShows", .text = std::string(kGreeting)},
      {.name = "FailureLineShows", .cctvIsFile = true, .status = 1, .logLine = "mkdir cctv: ",
       .cause = notDir},
  };
  // clang-format on
}

void PrintTo(const Screen& c, std::ostream* os) { *os << c.name; }

class Screens : public testing::TestWithParam<Screen> {};

TEST_P(Screens, Show) {
  const Screen& c = GetParam();
  if (c.probe && options.lineProbe.empty()) GTEST_SKIP() << c.name << ": no --line-probe given";
  Scratch scratch;
  if (c.cctvIsFile) MakeFile(scratch.Work() / "cctv");
  Launch launch{.args = c.args, .out = c.out, .err = c.err};
  if (c.probe) launch.program = options.lineProbe;

  const Result result = Execute(scratch, launch);

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, c.status);
  const std::string got = c.out == Sink::kTerminal ? Shown(result.terminal) : result.out;
  if (c.logLine.empty()) {
    EXPECT_EQ(got, c.text) << "as sent: " << testing::PrintToString(result.terminal);
  } else {
    ExpectLogLine(got, c.logLine + ExpectedCauses().*c.cause);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Screens, testing::ValuesIn(ScreenCases()),
                         [](const testing::TestParamInfo<Screen>& info) {
                           return info.param.name;
                         });

bool TakeOption(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = arg.substr(name.size() + 1);
  return true;
}

}  // namespace

// A runner that throws while it starts should end loudly, as std::terminate
// makes it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string rounds;
    std::string unprivilegedVar;
    if (!TakeOption(argv[i], "--program", options.program) &&
        !TakeOption(argv[i], "--unprivileged-env", unprivilegedVar) &&
        !TakeOption(argv[i], "--emulator", options.emulator) &&
        !TakeOption(argv[i], "--system", options.system) &&
        !TakeOption(argv[i], "--line-probe", options.lineProbe) &&
        !TakeOption(argv[i], "--rounds", rounds)) {
      std::fprintf(stderr, "blackbox_test: unknown argument %s\n", argv[i]);
      return 2;
    }
    if (!rounds.empty()) options.rounds = std::stoi(rounds);
    if (!unprivilegedVar.empty()) options.unprivilegedEnv.push_back(unprivilegedVar);
  }
  const bool listing = testing::GTEST_FLAG(list_tests);
  if (options.program.empty() && !listing) {
    std::fprintf(stderr, "blackbox_test: --program=PATH is required\n");
    return 2;
  }
  if (!options.program.empty()) options.program = fs::absolute(options.program).string();
  if (!options.lineProbe.empty()) options.lineProbe = fs::absolute(options.lineProbe).string();
  return RUN_ALL_TESTS();
}
