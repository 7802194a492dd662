// The roles of the access file, in order: each allows what the one before it
// does and more (access_rules.h).
#pragma once

namespace drelk::access {

enum class Role { kRead, kRun, kAdmin };

}  // namespace drelk::access
