// The table of cases: what each one lays out, how it starts the program, and
// what it must see afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "launcher.h"

namespace blackbox {

struct Case {
  const char* name = "";
  // Lays out the working directory; returns why it cannot, or empty.
  std::function<std::string(const fs::path& work)> setup = nullptr;
  bool probe = false;  // the line probe, in place of the program
  std::vector<std::string> args = {};
  Sink out = Sink::kFile;
  Sink err = Sink::kFile;
  // NAME=VALUE: another language than US English, which the system's own
  // messages must take and the program's must not.
  std::vector<std::string> env = {};
  int umask = -1;
  bool refused = false;  // the layout refuses entries: run as a user it stops
  int status = 0;
  std::string greeting = {};    // what standard output receives
  std::string failedPath = {};  // what the log line names, if any
  Cause cause = Cause::kNotDirectory;
  std::vector<std::string> tree = {};
  std::vector<std::string> modes = {};  // "PATH MODE", checked where the system keeps modes
  bool again = false;                   // a second run must change nothing on disk
  int copies = 1;                       // copies let go together, for rounds
};

std::vector<Case> Cases();

}  // namespace blackbox
