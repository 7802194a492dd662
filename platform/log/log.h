// The two line-oriented logs of the service.
//
// `ProcessLog`: "YYYY/MM/DD HH:MM:SS message" lines (local time), normally on
// standard error. `Logger`: structured lines on standard output,
//
//   YYYY/MM/DD HH:MM:SS LEVEL message k1 v1 k2 v2 ...
//
// with a five-character level word ("DEBUG", "INFO ", "WARN ", "ERROR"), the
// logger's context pairs first and then the message's own pairs. Values are
// written plainly, without quotes.
//
// In both logs a control character (below U+0020, and DEL) inside a message,
// key or value is written escaped: "\n", "\r", "\t", or "\x" and two hex
// digits ("\x1b"), so that one message stays one line whatever a peer put
// into a job id, a path or an error text. Every other byte is written as it
// is. The process log's own final line feed is the one exception.
//
// Every line is built whole and handed to the kernel in one write(2) under the
// sink's own lock, so concurrent lines never interleave.
//
// Threads: any thread may write to either log at any time.
#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::log {

// "YYYY/MM/DD HH:MM:SS" in the process's local time zone.
std::string localTimestamp(std::chrono::system_clock::time_point t);

// Appends `text` to `out` with control characters escaped (see above).
void appendEscaped(std::string& out, std::string_view text);

// One file descriptor; writes whole lines, one write(2) each (partial writes
// are completed under the same lock).
class LineSink {
public:
    explicit LineSink(int fd) : fd_(fd) {}
    void writeLine(std::string_view line);
    int fd() const { return fd_; }

private:
    int fd_;
    std::mutex mu_;  // guards the descriptor's write position between lines
};

LineSink& stdoutSink();
LineSink& stderrSink();

// The process log.
class ProcessLog {
public:
    explicit ProcessLog(LineSink& sink) : sink_(&sink) {}
    void print(std::string_view message);
    // Writes the line, then ends the process at once with status 1.
    [[noreturn]] void fatal(std::string_view message);

private:
    LineSink* sink_;
};

// The process-wide process log on standard error.
ProcessLog& processLog();

enum class Level { Debug, Info, Warn, Error };

// A key and its value in plain form.
struct Field {
    std::string key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, const Error& e) : key(k), value(e.text()) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Field(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
};
using Fields = std::vector<Field>;

// Structured logger with fixed context pairs. Cheap to copy.
class Logger {
public:
    explicit Logger(LineSink& sink = stdoutSink()) : sink_(&sink) {}

    // A logger whose lines carry `more` after this logger's context pairs.
    Logger with(Fields more) const;

    void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
    void debug(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Debug, m, f); }
    void info(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Info, m, f); }
    void warn(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Warn, m, f); }
    void error(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Error, m, f); }

    // The whole line (without writing it); exposed for tests.
    std::string format(std::chrono::system_clock::time_point t, Level level, std::string_view message,
                       std::initializer_list<Field> fields) const;

private:
    LineSink* sink_;
    std::shared_ptr<const Fields> context_ = std::make_shared<const Fields>();
};

}  // namespace platform::log
