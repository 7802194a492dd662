// Starting a program as a child process bound to the life of its parent.
//
// Spawn() starts `path` the way posix_spawn would with these actions:
// standard input from the null device, standard output and standard error on
// the given descriptors, every other descriptor closed, an empty signal mask
// and the default disposition for every signal. In addition the child is
// bound to its parent with PR_SET_PDEATHSIG: it gets SIGKILL when the thread
// that called Spawn() ends, including when the whole process dies by SIGKILL.
// posix_spawn has no action for that, so this is a vfork-style clone of our
// own, as glibc's posix_spawn is inside (the child borrows our memory and the
// calling thread waits until it has called execve or given up).
//
//   auto pid = Spawn({.path = "/bin/true", .argv = argv, .envp = envp,
//                     .stdoutFd = out, .stderrFd = err});
//
// The death signal follows the calling thread, not the process: call Spawn()
// only from a thread that outlives the child (Run() blocks its thread until
// the child is reaped). Only the child itself is bound; what it starts is not.
//
// With `user` set, the child takes that user's ids and groups before it
// execs (a service running as root runs its children as a user who cannot
// read the service's files); then the death signal is set after the change,
// which would clear it.
//
// A failure (no memory for the child's stack, a refused clone, and every
// failure in the child before or at execve, such as a missing or
// non-executable file) is the system's error number; then no child is left
// behind. The caller reaps a started child.
#pragma once

#include <sys/types.h>

#include <expected>

#include "platform/process/child_user.h"

namespace platform::process {

struct SpawnSpec {
    const char* path;   // executed as is: no search path
    char* const* argv;  // NULL-terminated
    char* const* envp;  // NULL-terminated
    int stdoutFd;       // becomes the child's descriptor 1; must be above 2
    int stderrFd;       // becomes the child's descriptor 2; must be above 2
    const ChildUser* user = nullptr;  // null: the child runs as we do
};

// The started child's pid, or the errno of the failure. An errno rather than an
// Error, as posix_spawn returns one: this is the system-call layer, and its
// one caller (run.cpp) words the Error with the path it knows.
[[nodiscard]] std::expected<pid_t, int> Spawn(const SpawnSpec& spec);

}  // namespace platform::process
