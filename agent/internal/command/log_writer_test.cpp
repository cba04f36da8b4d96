/*
 * Feeds chunks of text to a `LogWriter` as reads would deliver them and compares the records
 * logged and the traceback captured. The table cases and the split test check that lines come out
 * the same wherever the chunks are cut. The limit tests cover the longest held line, the size of
 * the capture and the cost of tiny chunks. For that cost the global `operator new` is replaced,
 * and it adds up the bytes requested while a test has `counting` set on its thread.
 */
#include "agent/internal/command/log_writer.h"

#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"

namespace {

// The bytes allocated on a thread while it counts: shows how much a writer
// copies, without timing it.
thread_local bool counting = false;
// Grows with each request and is not reduced by a free, so a buffer that is reallocated again and
// again adds up.
thread_local std::size_t allocated = 0;

}  // namespace

// Replaces the allocator for the whole test program. `malloc(0)` may return null, which `new` must
// not do on success, so a request for zero bytes asks for one.
void* operator new(std::size_t size) {
  if (counting) allocated += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined, so that the compiler does not take free() for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced together with the plain one, since the memory comes from
// `malloc`.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qanto::command {
namespace {
using log::Level;

struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

// The test framework finds this by the type's namespace. `PrintToString` escapes control
// characters, so a stray carriage return is visible in a failure message.
void PrintTo(const Line& l, std::ostream* os) { *os << log::LevelName(l.level) << " " << testing::PrintToString(l.message); }

struct ChunkCase {
  const char* name;
  bool is_error;
  std::vector<std::string> chunks;  // as the reads deliver them; the stream ends after the last
  std::vector<Line> lines;
  std::vector<std::string> exception;
};

class LogWriterTest : public testing::TestWithParam<ChunkCase> {};

TEST_P(LogWriterTest, LogsLinesAndCapturesTheTraceback) {
  const ChunkCase& c = GetParam();
  log::LogCapture capture;
  LogWriter writer(c.is_error, Logger("app-1.0"));
  for (const auto& chunk : c.chunks) writer.Write(chunk);
  // Without this an unfinished last line, such as "partial" in one of the cases, would stay in the
  // writer and not be logged.
  writer.Flush();

  std::vector<Line> got;
  for (const auto& r : capture.Records()) {
    got.push_back({r.level, r.message});
    EXPECT_EQ(r.attrs.at("command.label"), "app-1.0");
    // The label is the one attribute on an output line.
    EXPECT_EQ(r.attrs.size(), 1u);
  }
  EXPECT_EQ(got, c.lines);
  EXPECT_EQ(writer.GetException(), c.exception);
}

const Level kI = Level::kInfo;
const Level kE = Level::kError;

// In the case with several carriage returns, "a\r", "\r", "\n" joins to "a\r\r\n": the last "\r"
// belongs to the line end and the other stays, giving "a\r". The search for INFO is
// case-sensitive, so "info" is logged as an error.
INSTANTIATE_TEST_SUITE_P(
    Chunks, LogWriterTest,
    testing::Values(
        ChunkCase{"OutputSkipsBlankLines", false, {"a\r\nb\n\n  \n"}, {{kI, "a"}, {kI, "b"}}, {}},
        ChunkCase{"OutputKeepsBlanksInsideALine", false, {"  x  \n\ty\n"}, {{kI, "  x  "}, {kI, "\ty"}}, {}},
        ChunkCase{"ErrorLevelUnlessInfo", true, {"bad\nan INFO line\ninfo\n"}, {{kE, "bad"}, {kI, "an INFO line"}, {kE, "info"}}, {}},
        ChunkCase{"LineOverSeveralChunks", true, {"Value", "Error", ": ", "boom\n"}, {{kE, "ValueError: boom"}}, {}},
        ChunkCase{"LineEndSplitBetweenChunks", false, {"a\r", "\nb\n"}, {{kI, "a"}, {kI, "b"}}, {}},
        ChunkCase{"CarriageReturnsOverSeveralChunks",
                  false,
                  {"a\r", "\r", "\n", "b\r", "\n\r", "\nc\r\r\n", "\r"},
                  {{kI, "a\r"}, {kI, "b"}, {kI, "c\r"}},
                  {}},
        ChunkCase{"UnfinishedLastLineAtTheEnd", false, {"a\npartial"}, {{kI, "a"}, {kI, "partial"}}, {}},
        ChunkCase{"Traceback",
                  true,
                  {"before\nTraceback (most recent call last):\n", "  File \"x.py\", line 1, in <module>\n",
                   "ValueError: boom\n", "later INFO\n"},
                  {{kE, "before"},
                   {kE, "Traceback (most recent call last):"},
                   {kE, "  File \"x.py\", line 1, in <module>"},
                   {kE, "ValueError: boom"},
                   {kI, "later INFO"}},
                  {"Traceback (most recent call last):", "  File \"x.py\", line 1, in <module>", "ValueError: boom",
                   "later INFO"}},
        ChunkCase{"IndentedTracebackStart",
                  true,
                  {"   Traceback (most recent call last):\n  frame\n"},
                  {{kE, "   Traceback (most recent call last):"}, {kE, "  frame"}},
                  {"   Traceback (most recent call last):", "  frame"}},
        ChunkCase{"TracebackOnStandardOutputIsNotCaptured",
                  false,
                  {"Traceback (most recent call last):\n"},
                  {{kI, "Traceback (most recent call last):"}},
                  {}}),
    [](const testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

std::vector<Line> Logged(const std::vector<std::string_view>& chunks) {
  log::LogCapture capture;
  LogWriter writer(true, Logger("split"));
  for (auto chunk : chunks) writer.Write(chunk);
  writer.Flush();
  std::vector<Line> got;
  for (const auto& r : capture.Records()) got.push_back({r.level, r.message});
  return got;
}

TEST(LogWriterSplitTest, WhereTheReadsSplitTheStreamDoesNotMatter) {
  const std::string_view text = "a\r\n\r\r\nb INFO\r\r\n\n\rc\r\n \r\nd\r";
  const auto whole = Logged({text});
  // One carriage return before "\n" goes with the line end; others stay in the line, as in "b
  // INFO\r". Lines of nothing but blanks and carriage returns are skipped, and the last "\r" has
  // no "\n" after it, so it is kept.
  ASSERT_EQ(whole, (std::vector<Line>{{kE, "a"}, {kI, "b INFO\r"}, {kE, "\rc"}, {kE, "d\r"}}));
  // Tries each pair of cuts with `i` not above `j`, which is 351 pairs for the 25 bytes. Cuts at
  // the ends or at the same place give empty chunks, which must change nothing.
  for (size_t i = 0; i <= text.size(); ++i) {
    for (size_t j = i; j <= text.size(); ++j) {
      EXPECT_EQ(Logged({text.substr(0, i), text.substr(i, j - i), text.substr(j)}), whole) << i << " " << j;
    }
  }
}

TEST(LogWriterLimitTest, OverlongLineIsLoggedWithoutItsEnd) {
  log::LogCapture capture;
  LogWriter writer(false, Logger("long"));
  std::string text(LogWriter::kMaxLine, 'x');
  writer.Write(text);
  // The line is logged when the held text reaches `kMaxLine`, 65536 bytes, with no line end seen.
  // The writer then starts afresh, so "tail" becomes a record of its own.
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].message, text);
  writer.Write("tail\n");
  ASSERT_EQ(capture.Records().size(), 2u);
  EXPECT_EQ(capture.Records()[1].message, "tail");
}

TEST(LogWriterLimitTest, LineInSmallChunksIsNotCopiedOverAndOver) {
  log::LogCapture capture;
  LogWriter writer(true, Logger("slow"));
  // Half the limit, so the line is held throughout and not logged early.
  std::string text(LogWriter::kMaxLine / 2, 'x');
  text[0] = '\r';
  counting = true;
  allocated = 0;
  for (char c : text) writer.Write(std::string_view(&c, 1));
  counting = false;
  // Growing one buffer by doubling requests a few times the 32768 bytes in total. Copying the held
  // text anew for each added byte would request over 500 million.
  EXPECT_LT(allocated, 8 * text.size());
  writer.Write("\r\n");
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].message, text);
}

// A program that logs on standard error for as long as it runs, once a
// traceback has been seen: the capture stays bounded and keeps the latest
// lines, where the exception that ended the program is.
TEST(LogWriterLimitTest, CaptureAfterATracebackStaysBounded) {
  // The capture does not depend on the logger, so the lines can be discarded while they are still
  // being collected.
  LogWriter writer(true, Logger::Discard());
  writer.Write("Traceback (most recent call last):\nValueError: handled\n");
  const std::string line(1000, 'l');
  // Writes 3145 lines of 1000 bytes, about three times the limit, so the first traceback is pushed
  // out.
  for (size_t i = 0; i < 3 * LogWriter::kMaxException / line.size(); ++i) writer.Write(line + "\n");
  writer.Write("Traceback (most recent call last):\nKeyError: fatal\n");
  const auto captured = writer.GetException();
  size_t bytes = 0;
  for (const auto& l : captured) bytes += l.size();
  EXPECT_LE(bytes, LogWriter::kMaxException);
  // Whole lines are dropped from the front until the rest fits, so less than one line of room is
  // left: 1048 long lines and the last two make 1048049 of 1048576 bytes.
  EXPECT_GE(bytes, LogWriter::kMaxException - line.size());
  ASSERT_GE(captured.size(), 2u);
  EXPECT_EQ(captured[captured.size() - 2], "Traceback (most recent call last):");
  EXPECT_EQ(captured.back(), "KeyError: fatal");
}

TEST(LogWriterLimitTest, DiscardingLoggerLogsNothing) {
  log::LogCapture capture;
  LogWriter writer(true, Logger::Discard());
  writer.Write("Traceback (most recent call last):\nboom\n");
  EXPECT_TRUE(capture.Records().empty());
}

}  // namespace
}  // namespace qanto::command
