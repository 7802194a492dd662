/*
 * Turns messages and key-value pairs into single-line records and writes them to a descriptor.
 * Both loggers start a line with localTimestamp, pass caller text through appendEscaped and add
 * the one raw line feed last. The finished string then goes to LineSink::writeLine, whose mutex
 * covers only the write, so threads can format in parallel.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace platform::log {

std::string localTimestamp(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's own tm, where localtime would share one static buffer between
    // threads.
    localtime_r(&secs, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xc3 would be negative
        // and count as a control character.
        if (byte >= 0x20 && byte != 0x7f) {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\x");
                // High nibble first: 0x1b gives kHex[1] and kHex[11], which reads "\x1b".
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xf]);
        }
    }
}

void LineSink::writeLine(std::string_view line) {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
        ssize_t n = ::write(fd_, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

LineSink& stdoutSink() {
    static LineSink sink(STDOUT_FILENO);
    return sink;
}

LineSink& stderrSink() {
    static LineSink sink(STDERR_FILENO);
    return sink;
}

void ProcessLog::print(std::string_view message) {
    // Callers format whole messages; a final line feed is the line's own end.
    if (message.ends_with('\n')) message.remove_suffix(1);
    std::string line = localTimestamp(std::chrono::system_clock::now());
    // The 2 covers the space and the line feed; escapes can still make the string grow beyond
    // this.
    line.reserve(line.size() + message.size() + 2);
    line.push_back(' ');
    appendEscaped(line, message);
    line.push_back('\n');
    sink_->writeLine(line);
}

void ProcessLog::fatal(std::string_view message) {
    print(message);
    // _Exit runs no atexit handlers or static destructors; the line needs none, as print has
    // already passed it to write(2).
    std::_Exit(1);
}

ProcessLog& processLog() {
    static ProcessLog log(stderrSink());
    return log;
}

Logger Logger::with(Fields more) const {
    Logger l(*sink_);
    // Copies the list because this logger and its copies share it; their own pairs stay unchanged.
    auto merged = std::make_shared<Fields>(*context_);
    merged->insert(merged->end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    l.context_ = std::move(merged);
    return l;
}

static std::string_view levelWord(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO ";
        case Level::Warn: return "WARN ";
        case Level::Error: return "ERROR";
    }
    // Reached only by a value outside the enumerators.
    return "ERROR";
}

std::string Logger::format(std::chrono::system_clock::time_point t, Level level, std::string_view message,
                           std::initializer_list<Field> fields) const {
    std::string line = localTimestamp(t);
    line.append(" ").append(levelWord(level)).append(" ");
    appendEscaped(line, message);
    auto add = [&line](const Field& f) {
        line.push_back(' ');
        appendEscaped(line, f.key);
        line.push_back(' ');
        appendEscaped(line, f.value);
    };
    for (const Field& f : *context_) add(f);
    for (const Field& f : fields) add(f);
    line.push_back('\n');
    return line;
}

void Logger::log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
    sink_->writeLine(format(std::chrono::system_clock::now(), level, message, fields));
}

}  // namespace platform::log
