// Where recipes may live: DRELK_RECIPE_DIRS, a colon-separated list of
// absolute directories. Create and update refuse a recipe path that resolves
// (symbolic links followed) outside them, and the recipe activity checks again
// just before it starts the executor, so that a link swapped after the create
// fails that run instead of running a file elsewhere.
//
// What an operator keeps true, as sshd's strict modes and cron ask of their
// files: each directory, every directory below it on the way to a recipe, and
// each recipe file are owned by the service's user or by root and writable by
// their owner only; a recipe is a regular file (not a directory, FIFO or
// device). Whatever breaks this is refused: a directory at start, a path at
// create, update and each run. The run-time check walks the resolved path
// from its recipe directory one component at a time without following links,
// so a component swapped for a link since the path was resolved fails the
// run; with nobody else able to write the tree, nobody else can swap it
// between that check and the executor's open.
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
    // Each as the setting wrote it, in the same order (for telling a path
    // that names no recipe inside from one outside).
    std::vector<std::filesystem::path> given;

    [[nodiscard]] bool Restricted() const { return !dirs.empty(); }
};

// The directories of the setting's text; an empty text is no restriction. An
// entry that is empty, relative, missing or no directory is an error naming it.
[[nodiscard]] platform::Result<RecipeDirs> ParseRecipeDirs(std::string_view setting);

// `path` resolved (symbolic links followed, "." and ".." applied) when it lies
// inside one of the directories and is a recipe the rules above allow; an
// error (kInvalidArgument, non-retryable) otherwise. A path that does not lie
// inside by its text gets one message whether or not its file exists ("...
// is outside the recipe directories"), so that no caller learns what exists
// elsewhere. Without directories: `path` unchanged. The check is on whole
// path components: /srv/recipes-evil is not inside /srv/recipes.
[[nodiscard]] platform::Result<std::filesystem::path> CheckRecipePath(std::string_view path, const RecipeDirs& dirs);

}  // namespace drelk::access
