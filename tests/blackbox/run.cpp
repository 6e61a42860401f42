// Runs copies of the program as a user would start them, and reads back
// what each did: its status, what reached each stream, and its screen.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "process.h"
#include "runner.h"

namespace blackbox {

namespace {

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What reached each of the copy's streams, where its sink keeps it, and its
// screen.
void ReadBack(Process& copy, const Case& c, const fs::path& streams, Result& result) {
  Delivered& delivered = DeliveredBy(copy);
  for (auto [sink, text, bytes, file] :
       {std::tuple{c.out, &result.out, &delivered.out, "stdout"},
        std::tuple{c.err, &result.err, &delivered.err, "stderr"}}) {
    if (sink == Sink::kFile) *text = ReadWhole(streams / file);
    if (sink == Sink::kPipe || sink == Sink::kRequests) *text = std::move(*bytes);
  }
  result.outRequests = delivered.outRequests;
  result.errRequests = delivered.errRequests;
  if (IsScreen(c.out) || IsScreen(c.err)) result.screen = std::move(delivered.screen);
}

}  // namespace

std::vector<Result> Run(const fs::path& program, const Case& c, const fs::path& cwd, int copies) {
  std::vector<Result> results(static_cast<std::size_t>(copies));
  std::vector<Copy> started;
  std::vector<Result*> startedResults;
  std::vector<fs::path> streams;
  for (Result& result : results) {
    const fs::path dir = cwd.parent_path() / ("streams" + std::to_string(streams.size()));
    fs::create_directories(dir);
    if (Copy copy = Start(program, c, cwd, dir, result.trouble)) {
      started.push_back(std::move(copy));
      startedResults.push_back(&result);
      streams.push_back(dir);
    }
  }
  Release();
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const bool drained = Drain(started, deadline);
  for (std::size_t i = 0; i < started.size(); ++i) {
    Result& result = *startedResults[i];
    std::vector<std::string> trouble;
    if (!drained) trouble.emplace_back("a stream was still open 60 s on");
    std::string signal;
    std::optional<int> status = Wait(*started[i], deadline, signal);
    if (!status) {
      Terminate(*started[i]);
      trouble.emplace_back("still running 60 s on, and killed");
    } else {
      result.status = *status;
    }
    if (!signal.empty()) trouble.push_back(signal);
    for (const std::string& what : trouble) {
      result.trouble += (result.trouble.empty() ? "" : "; ") + what;
    }
    ReadBack(*started[i], c, streams[i], result);
  }
  // The stream folders go with the case's scratch folder, which holds them.
  return results;
}

}  // namespace blackbox
