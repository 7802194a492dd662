// Environments for child processes.
//
// Environ() copies this process's environment, in its order. DedupEnv() makes
// a list of "KEY=VALUE" entries fit to pass: of each key only the last entry
// stays, at that entry's place (so entries appended to a copy of Environ()
// override it); entries without "=" stay as they are, empty ones go. Keys are
// case-sensitive. An entry holding a NUL byte cannot be passed and fails the
// whole list.
//
//   DedupEnv({"A=1", "B=2", "A=3"})  ->  {"B=2", "A=3"}
//
// Threads: pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::process {

std::vector<std::string> Environ();

Result<std::vector<std::string>> DedupEnv(std::span<const std::string> entries);

}  // namespace platform::process
