/*
 * Holds one run's status, streams, screen and write counts to what its row wants, and gathers the
 * mismatches as one text in a Findings. Check drives it: it settles which path the log line must
 * name, builds the line with WantedLine, then compares whatever was captured. An empty wanted line
 * stands for a run that logs nothing. No mismatch stops the later comparisons.
 */
#include "check.h"

#include <algorithm>
#include <cstdio>

namespace blackbox {

namespace {

bool IsHead(std::string_view text) {
  // A '0' stands for any digit and the rest must match exactly. Only the form is tested, so
  // "9999/99/99 99:99:99 " passes; the range is left to the caller.
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// Must equal the length of kShape, or IsHead would refuse every head cut to this size.
constexpr std::size_t kHeadSize = 20;

}  // namespace

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out = "{";
  // Quoted gives at least the two quotes, so a size of 1 means nothing has been added yet, even
  // after an empty first line.
  for (const std::string& line : lines) out += (out.size() > 1 ? ", " : "") + Quoted(line);
  return out + "}";
}

void Findings::Add(const std::string& what) {
  // Enough to see what went wrong, on a line a terminal can still show.
  constexpr std::size_t kMost = 1500;
  if (text_.size() >= kMost) return;
  text_ += (text_.empty() ? "" : "; ") + what;
  // The cut text plus its mark is 1504 bytes, past the limit, so later calls return early and the
  // mark is added once.
  if (text_.size() >= kMost) text_ = text_.substr(0, kMost) + " ...";
}

void Findings::ExpectText(const std::string& what, const std::string& got,
                          const std::string& want) {
  Expect(what, got, want, Quoted(got), Quoted(want));
}

void Findings::ExpectLogLine(const std::string& what, const std::string& text,
                             const std::string& line, const std::string& before,
                             const std::string& after, bool causeKnown) {
  if (line.empty()) return ExpectText(what, text, "");
  const std::string head = text.substr(0, kHeadSize);
  if (!IsHead(head)) {
    // Fields are zero-padded, largest unit first, so comparing strings compares times. Both bounds
    // are allowed.
    Add(what + " " + Quoted(text) + " has no date and time head");
  } else if (head < before || head > after) {
    Add(what + " head " + Quoted(head) + " is not local time, from " + Quoted(before) + " to " +
        Quoted(after));
  }
  // substr throws when its start is past the end; min leaves an empty rest for a short text.
  const std::string rest = text.substr(std::min(text.size(), kHeadSize));
  if (causeKnown) return ExpectText(what + " after the head", rest, line + "\n");
  // The cause needs at least one byte besides the line feed. The size test also guards an empty
  // rest, where find's npos would equal size() - 1.
  const bool oneLine =
      rest.size() > line.size() + 1 && rest.starts_with(line) && rest.find('\n') == rest.size() - 1;
  if (!oneLine) Add(what + " after the head " + Quoted(rest) + ", want " + Quoted(line + "...\n"));
}

std::string WantedLine(const std::string& failedPath, bool causeHeld,
                       const std::string& causeText) {
  if (failedPath.empty()) return "";
  return "mkdir " + failedPath + ": " + (causeHeld ? causeText : "");
}

namespace {

// The path that the log line must name: the row's, or the other it allows
// where the line names that one.
std::string FailedPath(const Case& c, const Result& result) {
  const std::string said = result.err ? *result.err : result.screen.value_or("");
  return NamedPath(c, said.size() > kHeadSize ? std::string_view(said).substr(kHeadSize) : "");
}

}  // namespace

void Check(const Case& c, const Result& result, const Answers& answers, Findings& findings) {
  if (!result.trouble.empty()) findings.Add(result.trouble);
  findings.Expect("status", result.status, c.status, std::to_string(result.status),
                  std::to_string(c.status));
  // A row that allows two paths allows any cause for either.
  const bool causeKnown = CauseWanted(c, answers.causeKnown);
  // The same causeKnown must go to ExpectLogLine, which otherwise would take a bare prefix for the
  // whole line.
  const std::string line = WantedLine(FailedPath(c, result), causeKnown, answers.causeText);
  const std::string& before = answers.before;
  const std::string& after = answers.after;
  if (IsScreen(c.out) || IsScreen(c.err)) {
    // Both streams share the screen; a run writes to one of them only.
    const std::string shown = result.screen.value_or("");
    if (line.empty()) {
      findings.ExpectText("screen", shown, c.greeting);
    } else {
      findings.ExpectLogLine("screen", shown, line, before, after, causeKnown);
    }
  }
  if (result.out) findings.ExpectText("stdout", *result.out, c.greeting);
  if (result.err) findings.ExpectLogLine("stderr", *result.err, line, before, after, causeKnown);
  if (c.out == Sink::kRequests) {
    findings.Expect("stdout requests", result.outRequests, std::size_t{1},
                    std::to_string(result.outRequests), "1");
  }
  // A log line must arrive in a single write, head and cause together.
  if (c.err == Sink::kRequests) {
    findings.Expect("stderr requests", result.errRequests, std::size_t{line.empty() ? 0u : 1u},
                    std::to_string(result.errRequests), line.empty() ? "0" : "1");
  }
}

}  // namespace blackbox
