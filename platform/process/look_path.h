// Finding a program by name in a search path, as a POSIX shell does, with one
// safety rule: a program that would come from a relative directory is refused.
//
//   LookPath("tool", "/usr/local/bin:/usr/bin")  ->  "/usr/local/bin/tool"
//
// A name holding "/" is returned unchanged: the start itself reports whether it
// can be run. Otherwise the ":"-separated entries of `pathValue` are tried in
// order ("" stands for the current directory); the first directory holding an
// entry of that name that is not a directory and that this process may execute
// gives "<dir>/<name>". It fails when no directory does ("executable file not
// found in $PATH"), when `pathValue` is empty, and when the first directory that
// does is relative ("", ".", "bin", ...), even if a later absolute one holds
// the program too.
//
// Threads: any thread (it reads the file system, nothing shared).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::process {

Result<std::string> LookPath(std::string_view name, std::string_view pathValue);

}  // namespace platform::process
