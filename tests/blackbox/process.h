// How the runner starts and collects copies of the program on the system it
// runs on: the few process primitives that each system's process file
// supplies (process_posix.cpp, process_win32.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cases.h"

namespace blackbox {

using Deadline = std::chrono::steady_clock::time_point;

// What reached the runner itself from a copy: its pipes' bytes, counted in
// write requests for Sink::kRequests, and what its screen shows. A file
// sink's bytes are in the file.
struct Delivered {
  std::string out;
  std::string err;
  std::size_t outRequests = 0;
  std::size_t errRequests = 0;
  std::string screen;
};

// One copy of the program, started and held back; what it is, is the
// system's own.
struct Process;
struct ProcessDeleter {
  void operator()(Process* process) const;
};
using Copy = std::unique_ptr<Process, ProcessDeleter>;

// Starts program as c says, in cwd, held back until Release, with the files
// of its file sinks in streams ("stdout", "stderr"). Returns null, and why in
// failed, when it cannot start.
Copy Start(const fs::path& program, const Case& c, const fs::path& cwd, const fs::path& streams,
           std::string& failed);
// Lets every copy started since the last Release go at once.
void Release();
// Reads the copies' pipes and screens until each writer has let go; false
// when the deadline passed first.
bool Drain(std::span<const Copy> copies, Deadline deadline);
// The copy's exit status once it has ended; nothing when it still runs at
// the deadline. A copy ended by a signal says so in trouble.
std::optional<int> Wait(Process& copy, Deadline deadline, std::string& trouble);
// Ends a copy that still runs, and waits for it; what a copy's deleter does
// too.
void Terminate(Process& copy);
// What the copy's pipes and screen delivered, once it has ended.
Delivered& DeliveredBy(Process& copy);

}  // namespace blackbox
