#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace platform::log {

std::string localTimestamp(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf, n);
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
    std::string line = localTimestamp(std::chrono::system_clock::now());
    line.reserve(line.size() + message.size() + 2);
    line.append(" ").append(message);
    if (line.back() != '\n') line.push_back('\n');
    sink_->writeLine(line);
}

void ProcessLog::fatal(std::string_view message) {
    print(message);
    std::_Exit(1);
}

ProcessLog& processLog() {
    static ProcessLog log(stderrSink());
    return log;
}

Logger Logger::with(Fields more) const {
    Logger l(*sink_);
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
    return "ERROR";
}

std::string Logger::format(std::chrono::system_clock::time_point t, Level level, std::string_view message,
                           std::initializer_list<Field> fields) const {
    std::string line = localTimestamp(t);
    line.append(" ").append(levelWord(level)).append(" ").append(message);
    auto add = [&line](const Field& f) { line.append(" ").append(f.key).append(" ").append(f.value); };
    for (const Field& f : *context_) add(f);
    for (const Field& f : fields) add(f);
    line.push_back('\n');
    return line;
}

void Logger::log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
    sink_->writeLine(format(std::chrono::system_clock::now(), level, message, fields));
}

}  // namespace platform::log
