// Both logs keep one message on one line: control characters in messages,
// keys and values are escaped, every other byte is written as it is.
#include "platform/log/log.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace platform::log {
namespace {

struct EscapeCase {
    std::string_view in;
    std::string_view out;
};

// The NUL case passes its length, since a view made from a plain literal would stop at the NUL;
// the 5 counts n, u, l, NUL and "!".
const EscapeCase kEscapeCases[] = {
    {"plain text", "plain text"},
    {"a\nb", "a\\nb"},
    {"a\r\nb", "a\\r\\nb"},
    {"tab\there", "tab\\there"},
    {"\x1b[31mred", "\\x1b[31mred"},
    {std::string_view("nul\0!", 5), "nul\\x00!"},
    {"del\x7f", "del\\x7f"},
    {"back\\slash \"quoted\" <ü> ☃", "back\\slash \"quoted\" <ü> ☃"},  // unchanged
    {"\xff\xfe", "\xff\xfe"},                                             // not UTF-8: unchanged
};

TEST(AppendEscaped, EscapesOnlyControlCharacters) {
    for (const auto& c : kEscapeCases) {
        // Starts non-empty to show that the function appends and leaves earlier text alone.
        std::string out = "prefix ";
        appendEscaped(out, c.in);
        EXPECT_EQ(out, "prefix " + std::string(c.out)) << c.in;
    }
}

TEST(Logger, ForgedLinesStayInsideTheirValue) {
    // format() does not touch the sink, so an invalid descriptor will do.
    LineSink sink(-1);
    Logger logger = Logger(sink).with({{"jobID", "a\n2026/01/01 00:00:00 INFO  forged"}});
    // The expected text calls localTimestamp with the same t, so the result does not depend on the
    // time zone.
    auto t = std::chrono::system_clock::time_point{};
    std::string line = logger.format(t, Level::Error, "Recipe\rfailed", {{"stderr", "boom\n"}, {"k\ney", "v"}});
    EXPECT_EQ(line, localTimestamp(t) +
                        " ERROR Recipe\\rfailed jobID a\\n2026/01/01 00:00:00 INFO  forged stderr boom\\n k\\ney v\n");
}

// The process log, read back through a pipe.
std::string printed(std::string_view message) {
    // The line is written before anything reads, so it must fit in the pipe's buffer or print
    // would block.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    LineSink sink(fds[1]);
    ProcessLog(sink).print(message);
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // The read returns 0 and ends the loop only because the write end was closed first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Ten characters of date, a space, eight of time and a space make 20; substr throws when text
    // is shorter.
    return text.substr(20);  // after "YYYY/MM/DD HH:MM:SS "
}

TEST(ProcessLog, OneMessageIsOneLine) {
    // print drops one final line feed before escaping, so of two the first remains and comes out
    // as a visible "\n".
    const EscapeCase cases[] = {
        {"Deleted schedule for job: a", "Deleted schedule for job: a\n"},
        {"ends with its own line feed\n", "ends with its own line feed\n"},
        {"Deleted schedule for job: x\n2026/01/01 00:00:00 Deleted schedule for job: other",
         "Deleted schedule for job: x\\n2026/01/01 00:00:00 Deleted schedule for job: other\n"},
        {"two line feeds\n\n", "two line feeds\\n\n"},
        {"\x1b]0;title\a", "\\x1b]0;title\\x07\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(printed(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace platform::log
