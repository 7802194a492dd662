// The roles of the access file, in order: each allows what the one before it
// does and more (access_rules.h).
#pragma once

#include <string_view>

namespace drelk::access {

enum class Role { kRead, kRun, kAdmin };

// The role's name as the access file spells it.
constexpr std::string_view RoleName(Role r) {
    switch (r) {
        case Role::kRead: return "read";
        case Role::kRun: return "run";
        case Role::kAdmin: return "admin";
    }
    return "read";
}

}  // namespace drelk::access
