// How a case's result is held to what the row wants, given what the system
// answers: a function of the row, the system's answers and the result, so
// that the answers only a real Windows gives can be fed to it here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cases.h"

namespace blackbox {

// A string as C++ would write it, so that every byte of a mismatch shows on
// one line.
std::string Quoted(std::string_view text);
std::string Joined(const std::vector<std::string>& lines);

// What one copy did.
struct Result {
  int status = -1;
  std::string trouble;  // what went wrong around the program: a signal, a hang
  // What arrived on each stream, where its sink keeps it.
  std::optional<std::string> out;
  std::optional<std::string> err;
  // How many write requests arrived, for Sink::kRequests.
  std::size_t outRequests = 0;
  std::size_t errRequests = 0;
  std::optional<std::string> screen;  // what the screen shows
};

// What the system answers, that a result is held to: the clock's heads a
// second either side of the run, whether the system's cause for the row is
// known here, and the system's text for the row's cause.
struct Answers {
  std::string before;
  std::string after;
  bool causeKnown = true;
  std::string causeText;
};

// Collects what differs between what a case wants and what it got.
class Findings {
 public:
  void Add(const std::string& what);

  template <typename T>
  void Expect(const std::string& what, const T& got, const T& want, const std::string& shownGot,
              const std::string& shownWant) {
    if (!(got == want)) Add(what + " " + shownGot + ", want " + shownWant);
  }

  void ExpectText(const std::string& what, const std::string& got, const std::string& want);

  // text must be empty when line is, and otherwise exactly one log line: a
  // date and time head between before and after, line, and one line feed.
  // Where the cause is not known here, line is what comes before it, and
  // any cause of one line will do.
  void ExpectLogLine(const std::string& what, const std::string& text, const std::string& line,
                     const std::string& before, const std::string& after, bool causeKnown);

  [[nodiscard]] bool Empty() const { return text_.empty(); }
  [[nodiscard]] const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

inline bool IsScreen(Sink sink) { return sink == Sink::kScreen || sink == Sink::kWriteOnlyScreen; }

// The log line c wants after its head, naming failedPath and, where the
// cause is held to the row's, causeText; where it is not, only what comes
// before the cause. Empty for a case that greets.
std::string WantedLine(const std::string& failedPath, bool causeHeld, const std::string& causeText);

// Adds to findings what differs between what c wants and what one copy did,
// given what the system answers.
void Check(const Case& c, const Result& result, const Answers& answers, Findings& findings);

}  // namespace blackbox
