/*
 * Runs ParseRecipeDirs and CheckRecipePath against a real temporary tree, since the outcome
 * depends on links, owners and modes that the kernel reports. Each test gets a fresh tree from
 * SetUp, parses a setting into a RecipeDirs and then asks about paths under the root. Tests may
 * therefore swap links or loosen modes without affecting one another. Refusals are told apart by
 * their text, because they share one status code.
 */
#include "temporal-service/access/recipe_dirs.h"

#include "platform/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace drelk::access {
namespace {

namespace fs = std::filesystem;

// A temporary tree:
//   root/recipes/nightly.yaml
//   root/recipes/sub/deep.yaml
//   root/recipes/link-in -> root/recipes/sub/deep.yaml
//   root/recipes/link-out -> root/outside.yaml
//   root/recipes/dir-out -> root/elsewhere
//   root/recipes-evil/x.yaml
//   root/outside.yaml
//   root/elsewhere/y.yaml
//   root/alias -> root/recipes
class RecipeTree : public testing::Test {
protected:
    // Modes here come from the process's umask, which must clear the group and other write bits:
    // with 022 directories get 0755 and files 0644. With 002 they would be group-writable, and the
    // recipe directory itself would be refused.
    void SetUp() override {
        root_ = tmp_.path();
        fs::create_directories(root_ / "recipes" / "sub");
        fs::create_directories(root_ / "recipes-evil");
        fs::create_directories(root_ / "elsewhere");
        touch(root_ / "recipes" / "nightly.yaml");
        touch(root_ / "recipes" / "sub" / "deep.yaml");
        touch(root_ / "recipes-evil" / "x.yaml");
        touch(root_ / "outside.yaml");
        touch(root_ / "elsewhere" / "y.yaml");
        fs::create_symlink(root_ / "recipes" / "sub" / "deep.yaml", root_ / "recipes" / "link-in");
        fs::create_symlink(root_ / "outside.yaml", root_ / "recipes" / "link-out");
        fs::create_directory_symlink(root_ / "elsewhere", root_ / "recipes" / "dir-out");
        fs::create_directory_symlink(root_ / "recipes", root_ / "alias");
    }

    // The content is irrelevant to the tests: the check looks at path, type, owner and mode and
    // never reads the file.
    static void touch(const fs::path& p) { std::ofstream(p) << "steps: []\n"; }
    // Joined as text and not resolved, so links such as alias and sequences such as ".." reach the
    // code under test intact.
    std::string at(const std::string& rel) const { return (root_ / rel).string(); }
    RecipeDirs dirs(const std::string& rel = "recipes") const {
        auto d = ParseRecipeDirs(at(rel));
        // EXPECT and not ASSERT, as gtest's ASSERT macros return void and cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(d.has_value()) << d.error().text();
        return *d;
    }

    platform::fixtures::TempDir tmp_;
    // Not resolved, so expectations about accepted paths go through fs::canonical.
    fs::path root_;
};

// One of `inside` and `why` is set in each row; a refusal row needs `why`, because it is passed to
// find().
struct PathCase {
    const char* path;    // under the tree's root
    const char* inside;  // the resolved path under the root when accepted; nullptr: refused
    const char* why;     // a part of the refusal
};

// Two kinds of refusal appear. recipes-evil resolves, but its component differs from recipes as a
// whole, so it is outside. recipes/missing.yaml does not resolve, yet lies under recipes by its
// text, so the caller is told the errno text instead.
TEST_F(RecipeTree, AcceptsOnlyPathsResolvingInside) {
    const PathCase cases[] = {
        {"recipes/nightly.yaml", "recipes/nightly.yaml", nullptr},
        {"recipes/sub/deep.yaml", "recipes/sub/deep.yaml", nullptr},
        {"recipes/sub/../nightly.yaml", "recipes/nightly.yaml", nullptr},
        {"recipes/link-in", "recipes/sub/deep.yaml", nullptr},
        {"alias/nightly.yaml", "recipes/nightly.yaml", nullptr},  // a link to the directory itself
        {"recipes/../outside.yaml", nullptr, "is outside the recipe directories (DRELK_RECIPE_DIRS)"},
        {"recipes/sub/../../outside.yaml", nullptr, "is outside the recipe directories"},
        {"recipes/link-out", nullptr, "is outside the recipe directories"},
        {"recipes/dir-out/y.yaml", nullptr, "is outside the recipe directories"},
        {"recipes-evil/x.yaml", nullptr, "is outside the recipe directories"},  // a prefix of the text only
        {"outside.yaml", nullptr, "is outside the recipe directories"},
        {"recipes/missing.yaml", nullptr, "No such file or directory"},
        {"recipes/nightly.yaml/x", nullptr, "Not a directory"},
    };
    const RecipeDirs d = dirs();
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = CheckRecipePath(at(c.path), d);
        if (c.inside) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            // The result is the resolved path, so link-in comes back as recipes/sub/deep.yaml, and
            // any link above the root is followed too.
            EXPECT_EQ(*r, fs::canonical(root_) / c.inside);
        } else {
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_NE(r.error().text().find(c.why), std::string::npos) << r.error().text();
            // The message quotes the path as the caller gave it, not what it resolved to.
            EXPECT_NE(r.error().text().find(at(c.path)), std::string::npos) << r.error().text();
            EXPECT_EQ(r.error().code, platform::StatusCode::kInvalidArgument);
            EXPECT_TRUE(r.error().nonRetryable);
        }
    }
    EXPECT_FALSE(CheckRecipePath("", d).has_value());
    // Refused as outside whether or not this machine has the file, so the test does not depend on
    // it.
    EXPECT_FALSE(CheckRecipePath("/etc/hosts", d).has_value());
}

// Each call resolves the path afresh and keeps nothing from the last one. The second refusal comes
// from the new target lying outside, before the component-by-component walk begins.
TEST_F(RecipeTree, ALinkSwappedAfterTheCheckIsRefusedAtTheNext) {
    const RecipeDirs d = dirs();
    const fs::path link = root_ / "recipes" / "swapped.yaml";
    fs::create_symlink(root_ / "recipes" / "nightly.yaml", link);
    ASSERT_TRUE(CheckRecipePath(link.string(), d).has_value());
    fs::remove(link);
    fs::create_symlink(root_ / "outside.yaml", link);
    auto r = CheckRecipePath(link.string(), d);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("is outside the recipe directories"), std::string::npos);
}

TEST_F(RecipeTree, SeveralDirectoriesAndTheirLinks) {
    auto d = ParseRecipeDirs(at("alias") + ":" + at("elsewhere"));
    ASSERT_TRUE(d.has_value()) << d.error().text();
    ASSERT_EQ(d->dirs.size(), 2u);
    // Resolved at start: the link's target is what counts.
    EXPECT_EQ(d->dirs[0], fs::canonical(root_ / "recipes"));
    // Accepted although the setting names alias: both sides are compared in resolved form.
    EXPECT_TRUE(CheckRecipePath(at("recipes/nightly.yaml"), *d).has_value());
    // The same path is refused when recipes is the sole directory. Here dir-out resolves to
    // elsewhere, which is the second entry.
    EXPECT_TRUE(CheckRecipePath(at("recipes/dir-out/y.yaml"), *d).has_value());
    EXPECT_FALSE(CheckRecipePath(at("outside.yaml"), *d).has_value());
}

// "/" has a single component, which begins each absolute path. The walk then checks every
// directory from the root down to the file, so a world-writable one on the way passes only if it
// is sticky.
TEST_F(RecipeTree, RootDirectoryHoldsEverything) {
    auto d = ParseRecipeDirs("/");
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_TRUE(CheckRecipePath(at("outside.yaml"), *d).has_value());
}

TEST_F(RecipeTree, UnsetAcceptsAnyPathAsItIs) {
    auto d = ParseRecipeDirs("");
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->Restricted());
    // With no directories the path is returned before realpath is called, so a file that does not
    // exist is accepted.
    auto r = CheckRecipePath("/no/such/recipe.yaml", *d);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "/no/such/recipe.yaml");
}

TEST_F(RecipeTree, BadSettingsNameTheEntry) {
    struct Case {
        std::string setting;
        std::string want;
    };
    // A trailing colon counts as an empty entry: after "X:" the next start equals the text's
    // length, and the parser's loop runs once more on nothing. Entries are checked in order, so
    // the ones before an empty entry must be valid for its message to appear.
    const Case cases[] = {
        {at("recipes") + ":", "empty entry"},
        {":" + at("recipes"), "empty entry"},
        {at("recipes") + "::" + at("elsewhere"), "empty entry"},
        {"recipes", "DRELK_RECIPE_DIRS: recipes is not an absolute path"},
        {at("nope"), "DRELK_RECIPE_DIRS: " + at("nope") + ": No such file or directory"},
        {at("outside.yaml"), "DRELK_RECIPE_DIRS: " + at("outside.yaml") + " is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        auto d = ParseRecipeDirs(c.setting);
        ASSERT_FALSE(d.has_value());
        EXPECT_NE(d.error().text().find(c.want), std::string::npos) << d.error().text();
    }
}

TEST_F(RecipeTree, RefusesWhatOthersCouldWriteAndWhatIsNoFile) {
    fs::create_directories(root_ / "recipes" / "shared");
    // With umask 022 this turns 0755 into 0775, the mode the refusal quotes. The file inside is
    // fine by itself; its directory is what fails.
    fs::permissions(root_ / "recipes" / "shared", fs::perms::group_write, fs::perm_options::add);
    touch(root_ / "recipes" / "shared" / "r.yaml");
    fs::create_directories(root_ / "recipes" / "drop");
    // Mode 01777, like /tmp: the write bits are excused by the sticky bit, but only for
    // directories below the recipe directory.
    fs::permissions(root_ / "recipes" / "drop", fs::perms::all | fs::perms::sticky_bit);
    touch(root_ / "recipes" / "drop" / "mine.yaml");
    touch(root_ / "recipes" / "open.yaml");
    fs::permissions(root_ / "recipes" / "open.yaml", fs::perms::others_write, fs::perm_options::add);
    // Its mode would pass, so the file type alone refuses it. The walk opens with O_PATH, which
    // does not wait for a writer as a plain read-only open of a FIFO would.
    ASSERT_EQ(::mkfifo(at("recipes/fifo.yaml").c_str(), 0644), 0);
    const PathCase cases[] = {
        {"recipes/sub", nullptr, "is not a regular file"},
        {"recipes/fifo.yaml", nullptr, "is not a regular file"},
        {"recipes/open.yaml", nullptr, "may be written by other users (mode 0646)"},
        {"recipes/shared/r.yaml", nullptr, "may be written by other users (mode 0775)"},
        // A sticky directory lets others add entries, never replace ours.
        {"recipes/drop/mine.yaml", "recipes/drop/mine.yaml", nullptr},
    };
    const RecipeDirs d = dirs();
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = CheckRecipePath(at(c.path), d);
        if (c.inside) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
        } else {
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_NE(r.error().text().find(c.why), std::string::npos) << r.error().text();
        }
    }
    // Giving a file to another user takes privilege, so this part runs only as root.
    if (::geteuid() == 0) {
        // Another user's file, or directory on the way, is theirs to swap.
        ASSERT_EQ(::chown(at("recipes/drop/mine.yaml").c_str(), 65534, 65534), 0);
        auto r = CheckRecipePath(at("recipes/drop/mine.yaml"), d);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find("is owned by another user (uid 65534)"), std::string::npos) << r.error().text();
    }
    // A recipe directory that others may write is refused at start.
    fs::permissions(root_ / "recipes", fs::perms::others_write, fs::perm_options::add);
    // Kept last: the walk checks the recipe directory again on each call, so with its mode now
    // 0757 later path checks would fail too.
    auto loose = ParseRecipeDirs(at("recipes"));
    ASSERT_FALSE(loose.has_value());
    EXPECT_NE(loose.error().text().find("may be written by other users"), std::string::npos) << loose.error().text();
}

// The two calls take different branches: one path resolves and matches no directory, the other
// fails to resolve and is then judged by its text. Comparing whole messages keeps the branches
// from drifting apart and revealing which file exists.
TEST_F(RecipeTree, SaysTheSameOfAnyPathOutsideWhetherItExists) {
    const RecipeDirs d = dirs();
    auto there = CheckRecipePath(at("outside.yaml"), d);
    auto missing = CheckRecipePath(at("no-such.yaml"), d);
    ASSERT_FALSE(there.has_value());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(there.error().text(), "recipe path " + at("outside.yaml") +
                                        " is outside the recipe directories (DRELK_RECIPE_DIRS)");
    EXPECT_EQ(missing.error().text(), "recipe path " + at("no-such.yaml") +
                                          " is outside the recipe directories (DRELK_RECIPE_DIRS)");
}

}  // namespace
}  // namespace drelk::access
