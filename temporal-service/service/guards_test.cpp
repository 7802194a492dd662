// The guards in front of the job actions: what each refuses before the
// actions behind are asked, and that everything else goes through unchanged.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"
#include "temporal-service/api/actions.h"
#include "temporal-service/service/notify_guard.h"
#include "temporal-service/service/recipe_guard.h"
#include "temporal-service/testing/recording_actions.h"

namespace drelk {
namespace {

namespace fs = std::filesystem;

// Every action of the table through `guard` with `req`: what it answered, and
// whether the actions behind were asked.
struct Passed {
    std::string action;
    api::ActionResult answer;
    bool asked;
};
std::vector<Passed> throughEvery(api::JobActions& guard, testing::RecordingActions& behind,
                                 const api::JobRequest& req) {
    std::vector<Passed> out;
    for (const api::Action& action : api::AllActions()) {
        const std::size_t before = behind.calls.size();
        api::ActionResult answer = action.run(guard, req);
        const bool asked = behind.calls.size() == before + 1 && behind.last() == action.what.name;
        if (asked && action.what.name != "list") {
            EXPECT_EQ(behind.calls.back().request.RecipePath, req.RecipePath);
        }
        out.push_back({std::string(action.what.name), std::move(answer), asked});
    }
    return out;
}

bool createOrUpdate(std::string_view action) { return action == "create" || action == "update"; }

// Create and update are refused a path outside the directories before the
// actions behind run; the rest, and paths inside (as given, unresolved), pass.
TEST(RecipeGuard, RefusesCreateAndUpdateOutsideTheDirectories) {
    const platform::fixtures::TempDir tmp;
    const fs::path& root = tmp.path();
    fs::create_directories(root / "recipes");
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "recipes" / "a.yaml") << "steps: []\n";
    std::ofstream(root / "elsewhere" / "b.yaml") << "steps: []\n";
    fs::create_symlink(root / "elsewhere" / "b.yaml", root / "recipes" / "link.yaml");
    auto dirs = access::ParseRecipeDirs((root / "recipes").string());
    ASSERT_TRUE(dirs.has_value()) << dirs.error().text();

    const std::string inside = (root / "recipes" / "a.yaml").string();
    const std::string dotdot = (root / "recipes" / ".." / "elsewhere" / "b.yaml").string();
    const std::string link = (root / "recipes" / "link.yaml").string();
    struct Case {
        std::string path;
        bool restricted;  // the guard has directories
        bool refused;     // create and update are refused
    };
    const Case cases[] = {
        {inside, true, false}, {dotdot, true, true}, {link, true, true}, {"", true, false}, {dotdot, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.restricted ? " (restricted)" : " (open)"));
        testing::RecordingActions behind;
        access::RecipeGuard guard(behind, c.restricted ? *dirs : access::RecipeDirs{});
        for (const Passed& p : throughEvery(guard, behind, {.JobID = "j", .RecipePath = c.path})) {
            const bool refused = c.refused && createOrUpdate(p.action);
            EXPECT_EQ(p.asked, !refused) << p.action;
            if (refused) {
                ASSERT_FALSE(p.answer.has_value()) << p.action;
                EXPECT_EQ(p.answer.error().text(), "Invalid recipe path: recipe path " + c.path +
                                                       " is outside the recipe directories (DRELK_RECIPE_DIRS)");
            } else {
                ASSERT_TRUE(p.answer.has_value()) << p.action;
                EXPECT_EQ(p.answer->Message, "ran " + p.action);
            }
        }
    }
}

// Create and update are refused a `notify` naming a target the file in force
// does not hold (none when no file was read), naming the first such target;
// the rest, and requests without `notify`, pass. A reload is seen at once.
TEST(NotifyGuard, RefusesTargetsTheFileDoesNotHold) {
    auto targets = notify::Targets::Parse(R"(
[[target]]
name = "ops"
url = "http://127.0.0.1:9/hook"
secret = "whsec_YQ=="

[[target]]
name = "chat"
url = "http://127.0.0.1:9/chat"
secret = "whsec_YQ=="
)",
                                          "notify.toml");
    ASSERT_TRUE(targets.has_value()) << targets.error().text();
    const auto file = std::make_shared<const notify::Targets>(std::move(*targets));
    using Names = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        bool fileRead;
        Names notify;         // nullopt: the request sets none
        const char* refusal;  // of create and update; nullptr: they pass
    };
    const Case cases[] = {
        {"no notify", true, std::nullopt, nullptr},
        {"no notify, no file", false, std::nullopt, nullptr},
        {"known targets", true, Names{{"ops", "chat"}}, nullptr},
        {"an empty list", false, Names{std::vector<std::string>{}}, nullptr},
        {"one unknown", true, Names{{"ops", "pager", "sms"}},
         R"(Invalid notify: no target named "pager" in DRELK_NOTIFY_FILE)"},
        {"no file read", false, Names{{"ops"}}, R"(Invalid notify: no target named "ops" in DRELK_NOTIFY_FILE)"},
        {"a name to escape", true, Names{{"a\"b"}}, R"(Invalid notify: no target named "a\"b" in DRELK_NOTIFY_FILE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notify::TargetsHolder holder;
        if (c.fileRead) holder.Set(file);
        testing::RecordingActions behind;
        notify::NotifyGuard guard(behind, holder);
        api::JobRequest req{.JobID = "j"};
        if (c.notify) req.Settings.Notify = {.given = true, .value = *c.notify};
        for (const Passed& p : throughEvery(guard, behind, req)) {
            const bool refused = c.refusal != nullptr && createOrUpdate(p.action);
            EXPECT_EQ(p.asked, !refused) << p.action;
            ASSERT_EQ(p.answer.has_value(), !refused) << p.action;
            if (refused) {
                EXPECT_EQ(p.answer.error().text(), c.refusal) << p.action;
            }
        }
    }

    // The targets in force when asked: a reload that adds "pager" lets it through.
    notify::TargetsHolder holder;
    testing::RecordingActions behind;
    notify::NotifyGuard guard(behind, holder);
    api::JobRequest req{.JobID = "j"};
    req.Settings.Notify = {.given = true, .value = std::vector<std::string>{"ops"}};
    EXPECT_FALSE(guard.createSchedule(req).has_value());
    holder.Set(file);
    EXPECT_TRUE(guard.createSchedule(req).has_value());
}

// A refusal of the actions behind comes back through both guards as it was.
TEST(Guards, PassOnTheRefusalsOfTheActionsBehind) {
    testing::RecordingActions behind;
    behind.answers.emplace("create", platform::fail("Job with ID 'j' already exists"));
    notify::TargetsHolder holder;
    access::RecipeGuard recipes(behind, access::RecipeDirs{});
    notify::NotifyGuard guard(recipes, holder);
    auto answer = guard.createSchedule({.JobID = "j", .RecipePath = "/r.yaml"});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), "Job with ID 'j' already exists");
    EXPECT_EQ(behind.calls.size(), 1u);
}

}  // namespace
}  // namespace drelk
