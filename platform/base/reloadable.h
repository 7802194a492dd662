// A value made from files that an operator may change while the process runs:
// read at the start, read again on request (SIGHUP), swapped whole.
//
//   platform::Reloadable<const Rules> rules("access rules", path, [](const std::string& p) { ... });
//   if (auto r = rules.Reload(); !r) ... the start ends, naming why ...
//   std::shared_ptr<const Rules> now = rules.Current();   // any thread, never blocks a reload
//
// A reload that fails leaves the value in force as it was, and its error says
// why. `ReloadableFile` is what every such value offers the process's reload
// loop, whatever it holds.
//
// Threads: Current from any thread at any time (readers never see a half-made
// value); Reload from one thread at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace platform {

class ReloadableFile {
public:
    virtual ~ReloadableFile() = default;
    // Reads the file again: on success the new value is in force, on failure
    // the one in force stays and the error says why.
    [[nodiscard]] virtual Result<void> Reload() = 0;
    // What the value is, for the log: "access rules".
    [[nodiscard]] virtual const std::string& What() const = 0;
    // The file it is read from.
    [[nodiscard]] virtual const std::string& Origin() const = 0;
};

template <typename T>
class Reloadable : public ReloadableFile {
public:
    using Loader = std::function<Result<std::shared_ptr<T>>(const std::string& origin)>;

    // Nothing to read: Current is null until Set.
    Reloadable() = default;
    // Reads nothing yet: Current is null until the first Reload. No `load`:
    // nothing to read, as the default.
    Reloadable(std::string what, std::string origin, Loader load)
        : what_(std::move(what)), origin_(std::move(origin)), load_(std::move(load)) {}

    [[nodiscard]] Result<void> Reload() override {
        if (!load_) return FailedPreconditionError(what_ + ": no file to read");
        auto loaded = load_(origin_);
        if (!loaded) return fail(std::move(loaded.error()));
        current_.store(std::move(*loaded));
        return {};
    }

    // The value in force; null when none was read.
    [[nodiscard]] std::shared_ptr<T> Current() const { return current_.load(); }
    // Puts `value` in force, as a reload would.
    void Set(std::shared_ptr<T> value) { current_.store(std::move(value)); }

    [[nodiscard]] const std::string& What() const override { return what_; }
    [[nodiscard]] const std::string& Origin() const override { return origin_; }

private:
    const std::string what_;
    const std::string origin_;
    const Loader load_;
    std::atomic<std::shared_ptr<T>> current_;  // the value in force; null: none
};

}  // namespace platform
