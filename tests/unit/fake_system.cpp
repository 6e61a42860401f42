// A file system in memory under the common walk, so that tests can stage
// what a real one only does by chance: another process making a directory
// between our look and our mkdir.
#include "fake_system.h"

namespace fake {

std::set<std::string, std::less<>> directories;
std::set<std::string, std::less<>> files;
std::map<std::string, Interference, std::less<>> interference;
std::vector<std::string> made;

void Reset() {
  directories.clear();
  files.clear();
  interference.clear();
  made.clear();
}

}  // namespace fake

namespace platform {

const std::uint32_t kNotDirectory = fake::kNotDirectory;

bool IsSeparator(char c) { return c == '/'; }

PathKind Inspect(std::string_view path) {
  if (fake::directories.contains(path)) return PathKind::kDirectory;
  if (fake::files.contains(path)) return PathKind::kOther;
  return PathKind::kMissing;
}

std::uint32_t MakeOneDir(std::string_view path, unsigned /*mode*/) {
  if (auto it = fake::interference.find(path); it != fake::interference.end()) {
    if (it->second.leavesDirectory) fake::directories.emplace(path);
    if (it->second.leavesFile) fake::files.emplace(path);
    return fake::kExists;
  }
  fake::directories.emplace(path);
  fake::made.emplace_back(path);
  return 0;
}

std::string_view CauseText(std::uint32_t /*code*/, std::span<char, kCauseCapacity> /*buffer*/) {
  return "cause";
}

LocalTime Now() { return {}; }

void WriteLine(Stream /*stream*/, std::span<const std::string_view> /*pieces*/) {}

void Exit(int /*status*/) { std::abort(); }

}  // namespace platform
