#include "platform/process/secrets.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

extern char** environ;

namespace platform::process {

Result<void> MakeUndumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return fail(SystemError("prctl(PR_SET_DUMPABLE)", errno));
    }
    return {};
}

void ForgetEnvironmentVariable(std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.data(), prefix.size()) == 0) {
            // The entry's bytes, in the block the process started with (or
            // in memory setenv allocated): the name stays, the value goes.
            char* value = *entry + prefix.size();
            std::memset(value, 0, std::strlen(value));
        }
    }
    // unsetenv removes every entry of the name.
    ::unsetenv(std::string(name).c_str());
}

}  // namespace platform::process
