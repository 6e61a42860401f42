// The POSIX runner's fixtures: what the system is and lacks, found out by
// trying; its texts; scratch folders; and layouts made with POSIX calls:
// symbolic links, FIFOs and modes. Mode bits are what refuse; a user whom
// they do not stop (root) lacks refusals, and those rows skip in that user's
// run.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "shared_posix.h"

namespace blackbox {

namespace {

// Whether a sink's device or kind of socket is here, found out by trying.
WhyNot TrySink(Sink sink) {
  int ends[2];
  switch (sink) {
    case Sink::kFull: {
      const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      const bool full = fd != -1 && write(fd, "x", 1) == -1 && errno == ENOSPC;
      if (fd != -1) close(fd);
      if (!full) return "no /dev/full here that refuses every write for want of space";
      return {};
    }
    case Sink::kRequests:
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return "no sequenced-packet sockets here, to count write requests: " + Failed("socketpair");
      }
      close(ends[0]);
      close(ends[1]);
      return {};
    case Sink::kScreen:
    case Sink::kWriteOnlyScreen: {
      const int master = OpenTerminal();
      if (master == -1) return "no pseudo-terminal here: " + Failed("posix_openpt");
      close(master);
      return {};
    }
    default:
      return {};
  }
}

// Lays out what need asks for in a scratch folder, and looks whether the
// system shows it as asked.
WhyNot TryNeed(Need need) {
  const fs::path root = MakeScratch();
  const fs::path work = root / "work";
  WhyNot why;
  switch (need) {
    case Need::kRefusal:
      if (mkdir((work / "closed").c_str(), 0555) != 0) {
        why = "cannot try a refusal: " + Failed("mkdir", work / "closed");
      } else if (mkdir((work / "closed/entry").c_str(), 0755) == 0) {
        why = "mode bits do not stop this user (uid " + std::to_string(geteuid()) +
              "), as they do not stop root: run this row as a user whom they stop";
      }
      break;
    case Need::kUmask:
    case Need::kLanguage:
      break;
    case Need::kCaseFolding:
      mkdir((work / "FOLD").c_str(), 0755);
      if (!fs::is_directory(work / "fold")) why = "this file system tells CCTV from cctv";
      break;
    // A symbolic link is shown as itself, whatever it leads to.
    case Need::kDirectoryLink:
    case Need::kAnyFileLink:
    case Need::kListedFileLink:
    case Need::kListedDirectoryLinkToFile:
    case Need::kDanglingLink:
    case Need::kListedDanglingLink:
      if (symlink("gone", (work / "link").c_str()) != 0) {
        why = "no symbolic links here: " + Failed("symlink", work / "link");
      }
      break;
    case Need::kFileLinkToDirectory:
      mkdir((work / "real").c_str(), 0755);
      if (symlink("real", (work / "link").c_str()) != 0) {
        why = "no symbolic links here: " + Failed("symlink", work / "link");
      } else if (fs::is_directory(work / "link")) {
        why = "this system has one kind of symbolic link, a directory where its target is one";
      }
      break;
    case Need::kFifo:
    case Need::kOwnFifo:
      if (mkfifo((work / "fifo").c_str(), 0644) != 0) {
        why = "no FIFOs here: " + Failed("mkfifo", work / "fifo");
      }
      break;
  }
  if (const WhyNot left = RemoveScratch(root)) throw std::runtime_error(left.Text());
  if (why || need != Need::kLanguage) return why;
  const locale_t wanted = newlocale(LC_ALL_MASK, kOtherLanguage, nullptr);
  if (wanted == nullptr) {
    return std::string("no ") + kOtherLanguage + " locale here (locale -a lists the locales made)";
  }
  const locale_t plain = newlocale(LC_ALL_MASK, "C", nullptr);
  const bool same = std::string_view(strerror_l(ENOTDIR, wanted)) == strerror_l(ENOTDIR, plain);
  freelocale(wanted);
  freelocale(plain);
  if (same) {
    return std::string("the C library has no messages in ") + kOtherLanguage +
           " here (Debian: libc-l10n)";
  }
  return {};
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

// Removes name in the folder at, and all it holds, each entry through the
// open folder it is in: a link goes as a link, and no folder is entered or
// changed but through its own descriptor, opened without following a link.
// A case may have closed a folder to its owner, who may always open it
// again.
void RemoveAt(int at, const char* name) {
  struct stat st {};
  if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(at, name, 0);
    return;
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(at, name, kFlags);
  if (fd == -1 && fchmodat(at, name, 0700, AT_SYMLINK_NOFOLLOW) == 0) fd = openat(at, name, kFlags);
  if (fd != -1) {
    fchmod(fd, 0700);
    if (DIR* dir = fdopendir(dup(fd))) {
      std::vector<std::string> names;
      while (const dirent* entry = readdir(dir)) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.emplace_back(entryName);
      }
      closedir(dir);
      for (const std::string& entryName : names) RemoveAt(fd, entryName.c_str());
    }
    close(fd);
  }
  unlinkat(at, name, AT_REMOVEDIR);
}

}  // namespace

// The fixtures.

std::string SystemName() {
  struct utsname names {};
  if (uname(&names) != 0) return "an unnamed system";
  return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

std::optional<unsigned> WindowsBuild() { return std::nullopt; }

std::optional<unsigned> ReportedWindowsBuild() { return std::nullopt; }

std::string ProgramVersion(const fs::path& /*program*/) { return ""; }

fs::path RunnerDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ProgramName(std::string_view stem) { return std::string(stem); }

WhyNot NotAProgram(const fs::path& path) {
  if (!fs::is_regular_file(path)) return "no program at " + path.string();
  if (access(path.c_str(), X_OK) != 0) return path.string() + " is not executable";
  return {};
}

bool OnTerminal() { return isatty(STDOUT_FILENO) != 0; }

WhyNot Lacks(Sink sink) { return TrySink(sink); }

WhyNot Lacks(Need need) { return TryNeed(need); }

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
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(Failed("mkdtemp", pattern));
  fs::path root = pattern;
  fs::create_directory(root / "work");
  return root;
}

WhyNot RemoveScratch(const fs::path& root) {
  RemoveAt(AT_FDCWD, root.c_str());
  struct stat st {};
  if (lstat(root.c_str(), &st) == 0) return LeftBehind(root);
  return {};
}

WhyNot MakeReadOnlyHidden(const fs::path& path) {
  // POSIX keeps no hidden attribute; read-only is what it has.
  if (chmod(path.c_str(), 0444) != 0) return Failed("chmod", path);
  return {};
}

WhyNot MakeDirectoryLink(const fs::path& link, const fs::path& target) {
  // Relative, as a user would make it, so that it reads the same anywhere.
  const fs::path relative = target.lexically_relative(link.parent_path());
  if (symlink(relative.c_str(), link.c_str()) != 0) return Failed("symlink", link);
  return {};
}

WhyNot MakeFileLink(const fs::path& link, const fs::path& target) {
  return MakeDirectoryLink(link, target);
}

WhyNot MakeFifo(const fs::path& path) {
  if (mkfifo(path.c_str(), 0644) != 0) return Failed("mkfifo", path);
  return {};
}

WhyNot DenyNewEntries(const fs::path& dir) {
  if (chmod(dir.c_str(), 0555) != 0) return Failed("chmod", dir);
  return {};
}

WhyNot DenyEverything(const fs::path& dir) {
  if (chmod(dir.c_str(), 0) != 0) return Failed("chmod", dir);
  return {};
}

std::vector<std::string> Tree(const fs::path& work) {
  std::vector<std::string> lines;
  Walk(work, work, lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string LayerSees(const fs::path& path) {
  const auto kind = [](const char* call, const fs::path& p, bool follow) {
    struct stat st {};
    if ((follow ? stat(p.c_str(), &st) : lstat(p.c_str(), &st)) != 0) {
      return std::string(call) + ": " + strerror(errno);
    }
    const char* what = S_ISDIR(st.st_mode)   ? "a directory"
                       : S_ISLNK(st.st_mode) ? "a link"
                       : S_ISREG(st.st_mode) ? "a file"
                                             : "something else";
    return std::string(call) + ": " + what;
  };
  return kind("lstat", path, false) + "; " + kind("stat", path, true);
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
