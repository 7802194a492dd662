/*
 * Sends the same paths through a guard held to one temporary directory and through one with no
 * directories, both in front of a stub that echoes the call. The message then tells whether a
 * request was refused or reached the stub, and with which path. The files and the link are made on
 * disk because the check follows symbolic links.
 */
#include "temporal-service/service/recipe_guard.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace drelk::access {
namespace {

namespace fs = std::filesystem;

// Answers every action with its name and the recipe path it was given.
class Echo final : public api::JobActions {
public:
    api::JobResponse createSchedule(const api::JobRequest& r) override { return ran("create", r); }
    api::JobResponse updateSchedule(const api::JobRequest& r) override { return ran("update", r); }
    api::JobResponse deleteSchedule(const api::JobRequest& r) override { return ran("delete", r); }
    api::JobResponse pauseSchedule(const api::JobRequest& r) override { return ran("pause", r); }
    api::JobResponse unpauseSchedule(const api::JobRequest& r) override { return ran("unpause", r); }
    api::JobResponse listSchedules() override { return ran("list", {}); }
    api::JobResponse runNow(const api::JobRequest& r) override { return ran("run_now", r); }
    api::JobResponse runHistory(const api::JobRequest& r) override { return ran("history", r); }
    api::JobResponse cancelRuns(const api::JobRequest& r) override { return ran("cancel", r); }
    api::JobResponse backfillRuns(const api::JobRequest& r) override { return ran("backfill", r); }
    api::JobResponse readLogs(const api::JobRequest& r) override { return ran("logs", r); }

private:
    static api::JobResponse ran(const std::string& name, const api::JobRequest& r) {
        return api::JobResponse{.Success = true, .Message = name + " " + r.RecipePath};
    }
};

// Create and update are refused a path outside the directories before the
// actions behind run; the rest, and paths inside (as given, unresolved), pass.
TEST(RecipeGuard, RefusesCreateAndUpdateOutsideTheDirectories) {
    const fs::path root = fs::temp_directory_path() / ("recipe-guard-" + std::to_string(::getpid()));
    // A tree left by an earlier run with the same process id would make create_symlink throw, as
    // the link would already exist.
    fs::remove_all(root);
    fs::create_directories(root / "recipes");
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "recipes" / "a.yaml") << "steps: []\n";
    std::ofstream(root / "elsewhere" / "b.yaml") << "steps: []\n";
    // The link's own path lies inside the allowed directory and only its target lies outside, so
    // comparing path text alone would let it pass.
    fs::create_symlink(root / "elsewhere" / "b.yaml", root / "recipes" / "link.yaml");
    auto dirs = ParseRecipeDirs((root / "recipes").string());
    ASSERT_TRUE(dirs.has_value()) << dirs.error().text();

    const std::string inside = (root / "recipes" / "a.yaml").string();
    // Joining with / keeps the "..", so this text still begins with the recipes directory.
    const std::string dotdot = (root / "recipes" / ".." / "elsewhere" / "b.yaml").string();
    const std::string link = (root / "recipes" / "link.yaml").string();
    struct Case {
        std::string path;
        bool refused;
    };
    // The empty path stands for a request that sets none; the guard passes it on without a check.
    const Case cases[] = {{inside, false}, {dotdot, true}, {link, true}, {"", false}};
    Echo echo;
    RecipeGuard guard(echo, *dirs);
    RecipeGuard open(echo, RecipeDirs{});
    for (const Case& c : cases) {
        // Action stays "create" for every call below; the stub names the method that was called,
        // so the message shows which one ran.
        const api::JobRequest req{.Action = "create", .JobID = "j", .RecipePath = c.path};
        for (auto answer : {guard.createSchedule(req), guard.updateSchedule(req)}) {
            if (c.refused) {
                EXPECT_FALSE(answer.Success) << c.path;
                // The refusal quotes the path as given, not the place it resolves to.
                EXPECT_EQ(answer.Message, "Invalid recipe path: recipe path " + c.path +
                                              " is outside the recipe directories (DRELK_RECIPE_DIRS)");
            } else {
                EXPECT_TRUE(answer.Success) << c.path;
                EXPECT_TRUE(answer.Message.ends_with(" " + c.path)) << answer.Message;
            }
        }
        // Other actions, and no directories, pass everything through.
        EXPECT_EQ(guard.runNow(req).Message, "run_now " + c.path);
        EXPECT_EQ(guard.deleteSchedule(req).Message, "delete " + c.path);
        EXPECT_TRUE(open.createSchedule(req).Success) << c.path;
    }
    // A failed EXPECT still gets here, but a failed ASSERT returns earlier and leaves the tree
    // behind.
    fs::remove_all(root);
}

}  // namespace
}  // namespace drelk::access
