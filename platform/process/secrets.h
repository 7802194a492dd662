// Keeping this process's secrets from the processes it starts, which run as
// the same user unless told otherwise.
//
//   MakeUndumpable();                              // at start
//   auto key = ReadEnv("TEMPORAL_API_KEY");        // read once...
//   ForgetEnvironmentVariable("TEMPORAL_API_KEY"); // ...then gone
//
// Undumpable (PR_SET_DUMPABLE 0): no core dump, no ptrace attach by another
// process of the same user, and this process's /proc files (environ, mem,
// fd/...) become root's, so a child running as our user cannot read them.
// Forgetting a variable removes it from the environment children inherit and
// overwrites its bytes in the block the kernel shows as /proc/<pid>/environ
// (unsetenv alone leaves them there).
//
// Thread safety: call both at start, before any other thread reads the
// environment.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace platform::process {

[[nodiscard]] Result<void> MakeUndumpable();

// Removes every `name=...` entry from the environment and zeroes its bytes
// where they were; a name that is not set changes nothing.
void ForgetEnvironmentVariable(std::string_view name);

}  // namespace platform::process
