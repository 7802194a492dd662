// Where recipes may live: DRELK_RECIPE_DIRS, a colon-separated list of
// absolute directories. Create and update refuse a recipe path that resolves
// (symbolic links followed) outside them, and the recipe activity checks again
// just before it starts the executor, so that a link swapped after the create
// fails that run instead of running a file elsewhere.
//
//   auto dirs = ParseRecipeDirs(text);   // DRELK_RECIPE_DIRS, read at start (config/); an error ends it
//   auto resolved = CheckRecipePath("/srv/recipes/nightly.yaml", *dirs);
//   if (!resolved) refuse with resolved.error().text();
//
// Unset (no directories): every path is accepted as it is, unresolved.
//
// Thread safety: pure functions over an immutable value.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace drelk::access {

struct RecipeDirs {
    // Each resolved at start (realpath); empty: recipes may be anywhere.
    std::vector<std::filesystem::path> dirs;

    [[nodiscard]] bool Restricted() const { return !dirs.empty(); }
};

// The directories of the setting's text; an empty text is no restriction. An
// entry that is empty, relative, missing or no directory is an error naming it.
[[nodiscard]] platform::Result<RecipeDirs> ParseRecipeDirs(std::string_view setting);

// `path` resolved (symbolic links followed, "." and ".." applied) when it lies
// inside one of the directories; an error (kInvalidArgument, non-retryable)
// when it resolves outside all of them or cannot be resolved (a missing file).
// Without directories: `path` unchanged. The check is on whole path
// components: /srv/recipes-evil is not inside /srv/recipes.
[[nodiscard]] platform::Result<std::filesystem::path> CheckRecipePath(std::string_view path, const RecipeDirs& dirs);

}  // namespace drelk::access
