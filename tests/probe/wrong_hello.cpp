// The program, wrong in the one way that HELLO_WRONG_WAY names, or right
// when it names none: a stand-in for the black-box runner to fail, so that
// each of its checks is seen to catch what it is there for. For a way that
// the line probe's rows meet, it stands in for the line probe. The way comes
// from the environment, which the runner hands on, since a case's own
// arguments are all that it gives the program.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "line_probe.h"
#include "system.h"

namespace {

using platform::Stream;

// The head in UTC, or an hour on where local time is UTC, so that it is
// never the local time that the runner wants.
platform::LocalTime NotLocal() {
  const std::time_t now = std::time(nullptr);
  const std::tm* utc = std::gmtime(&now);
  platform::LocalTime time = {utc->tm_year + 1900, utc->tm_mon + 1, utc->tm_mday,
                              utc->tm_hour,        utc->tm_min,     utc->tm_sec};
  const platform::LocalTime local = platform::Now();
  if (time.hour == local.hour && time.minute == local.minute) ++time.hour;
  return time;
}

[[noreturn]] void Fail(std::string_view way, const platform::Error& err, std::string_view dirPath) {
  char head[platform::kHeadCapacity];
  static char cause[platform::kCauseCapacity];
  const std::string_view headText = {
      head, platform::FormatHead(way == "utc-head" ? NotLocal() : platform::Now(), head)};
  const std::string_view rest[] = {"mkdir ", way == "wrong-path" ? dirPath : err.path, ": ",
                                   way == "empty-cause" ? "" : platform::CauseText(err.code, cause),
                                   way == "no-line-feed" ? "" : "\n"};
  if (way == "line-in-two") {
    platform::WriteLine(Stream::kErr, std::span(&headText, 1));
    platform::WriteLine(Stream::kErr, rest);
  } else {
    const std::string_view whole[] = {headText, rest[0], rest[1], rest[2], rest[3], rest[4]};
    platform::WriteLine(Stream::kErr, whole);
  }
  if (way == "greets-after-line") platform::PrintLine(HELLO_GREETING);
  platform::Exit(way == "exit-0" ? 0 : 1);
}

// The line probe's line as a console shows it when its UTF-8 bytes are
// taken for the ANSI code page's, one character a byte.
void PrintAsAnsi() {
  static char shown[2 * kLineInScripts.size()];
  std::size_t size = 0;
  for (const char c : kLineInScripts) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      shown[size++] = c;
    } else {
      shown[size++] = static_cast<char>(0xC0 | (byte >> 6));
      shown[size++] = static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  platform::PrintLine({shown, size});
}

}  // namespace

int main() {
  const char* named = std::getenv("HELLO_WRONG_WAY");
  const std::string_view way = named != nullptr ? named : "";
  const std::string_view dirPath = "cctv/abc";
  if (way == "ansi-line") {
    PrintAsAnsi();
    return 0;
  }
  std::error_code ignored;
  if (way == "remakes") std::filesystem::remove(std::filesystem::path("cctv/abc"), ignored);
  const platform::Error err = platform::MakePath(way == "abc-unmade" ? "cctv" : dirPath,
                                                 way == "private-modes" ? 0700 : 0777);
  if (err) Fail(way, err, dirPath);
  if (way == "greeting-in-two") {
    const std::string_view text = HELLO_GREETING;
    const std::string_view lineFeed = "\n";
    platform::WriteLine(Stream::kOut, std::span(&text, 1));
    platform::WriteLine(Stream::kOut, std::span(&lineFeed, 1));
  } else {
    platform::PrintLine(way == "greets-crlf" ? HELLO_GREETING "\r" : HELLO_GREETING);
  }
}
