/*
 * Checks the two steps that prepare a child's start: turning a program name and a search path into
 * a file to execute, and reducing an environment list to one entry per key. For each lookup case
 * the fixture builds a small directory tree and makes it the current directory, so that relative,
 * "." and empty path entries have something to find. Both halves are tables of inputs and expected
 * results, with one separate test for the input that makes the environment step fail.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/environment.h"
#include "platform/process/look_path.h"
#include "platform/testing/temp_dir.h"

namespace platform::process {
namespace {

using platform::fixtures::TempDir;

// Relative is an error of its own, not a kind of NotFound: a match reached through a relative
// entry ends the lookup, even when a later absolute entry holds the program too.
enum class Want { Found, NotFound, Relative };

struct LookCase {
    const char* name;
    std::string program;
    std::string pathValue;  // "@" stands for the temporary directory
    Want want;
    std::string wantPath;  // for Found; "@" as above
};

// GoogleTest picks this up to print a parameter by its case name.
void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

// Layout, with the temporary directory as the current directory:
//   good/tool  executable      dironly/tool  a directory     plain/tool  mode 0644
//   rel/tool   executable      tool          executable (found through "" and ".")
class LookPathTest : public testing::TestWithParam<LookCase> {
protected:
    void SetUp() override {
        dir_.WriteScript("good/tool", "true");
        dir_.WriteScript("rel/tool", "true");
        dir_.WriteScript("tool", "true");
        dir_.WriteFile("plain/tool", "#!/bin/sh\ntrue\n", 0644);
        std::filesystem::create_directories(dir_.path() / "dironly" / "tool");
        // The current directory belongs to the whole process, so it is saved before the change;
        // TearDown goes back to it before dir_ is destroyed.
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(saved_); }

    TempDir dir_;
    std::filesystem::path saved_;
};

TEST_P(LookPathTest, Resolves) {
    const LookCase& c = GetParam();
    auto got = LookPath(c.program, dir_.Expand(c.pathValue));
    switch (c.want) {
        case Want::Found:
            // ASSERT leaves the test here, so the next line never dereferences an error.
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(*got, dir_.Expand(c.wantPath));
            break;
        case Want::NotFound:
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().text(), "exec: \"" + c.program + "\": executable file not found in $PATH");
            break;
        case Want::Relative:
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().text(),
                      "exec: \"" + c.program + "\": cannot run executable found relative to current directory");
            break;
    }
}

// "@/plain:" ends in an empty entry, which means the current directory, where tool is executable:
// Relative. A wholly empty path has no entries, so the same file is not found. A name with a slash
// comes back unchecked, so "./missing" counts as Found.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookPathTest,
    testing::Values(
        LookCase{"FirstExecutableWins", "tool", "@/good:@/rel", Want::Found, "@/good/tool"},
        LookCase{"TrailingSlash", "tool", "@/good/", Want::Found, "@/good/tool"},
        LookCase{"DirectorySkipped", "tool", "@/dironly:@/good", Want::Found, "@/good/tool"},
        LookCase{"NonExecutableSkipped", "tool", "@/plain:@/good", Want::Found, "@/good/tool"},
        LookCase{"MissingDirectorySkipped", "tool", "@/none:@/good", Want::Found, "@/good/tool"},
        LookCase{"AbsoluteBeforeRelative", "tool", "@/good:rel:", Want::Found, "@/good/tool"},
        LookCase{"NameWithSlashAsIs", "./missing", "@/good", Want::Found, "./missing"},
        LookCase{"NowhereInPath", "tool", "@/dironly:@/plain:@/none", Want::NotFound, ""},
        LookCase{"EmptyPath", "tool", "", Want::NotFound, ""},
        LookCase{"EmptyName", "", "@/good", Want::NotFound, ""},
        LookCase{"RelativeDirFirst", "tool", "rel:@/good", Want::Relative, ""},
        LookCase{"EmptyEntryFirst", "tool", ":@/good", Want::Relative, ""},
        LookCase{"DotEntryFirst", "tool", ".:@/good", Want::Relative, ""},
        LookCase{"EmptyEntryLast", "tool", "@/plain:", Want::Relative, ""}),
    [](const testing::TestParamInfo<LookCase>& p) { return p.param.name; });

struct DedupCase {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> want;
};

void PrintTo(const DedupCase& c, std::ostream* os) { *os << c.name; }

class DedupEnvTest : public testing::TestWithParam<DedupCase> {};

TEST_P(DedupEnvTest, KeepsLastOfEachKey) {
    auto got = DedupEnv(GetParam().input);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, GetParam().want);
}

// The survivor stays where the last entry stood: A=1, B=2, A=3 gives B=2, A=3. "A==z" is key A
// with value "=z", so it replaces "A=x=y".
INSTANTIATE_TEST_SUITE_P(
    Cases, DedupEnvTest,
    testing::Values(
        DedupCase{"NoDuplicates", {"A=1", "B=2"}, {"A=1", "B=2"}},
        DedupCase{"LastWinsAtItsPlace", {"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
        DedupCase{"ManyOfOneKey", {"A=1", "A=2", "B=x", "A=3"}, {"B=x", "A=3"}},
        DedupCase{"KeyEndsAtFirstEquals", {"A=x=y", "A==z"}, {"A==z"}},
        DedupCase{"EmptyValueStillAKey", {"A=1", "A="}, {"A="}},
        DedupCase{"CaseSensitive", {"A=1", "a=2"}, {"A=1", "a=2"}},
        DedupCase{"NoEqualsKeptEmptyDropped", {"JUNK", "", "JUNK", "B=1"}, {"JUNK", "JUNK", "B=1"}}),
    [](const testing::TestParamInfo<DedupCase>& p) { return p.param.name; });

TEST(DedupEnv, NulFailsTheWholeList) {
    // The length 5 is needed to carry the NUL: without it the string would end at "B=x" and be
    // valid.
    const std::vector<std::string> input = {"A=1", std::string("B=x\0y", 5), "C=3"};
    auto got = DedupEnv(input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "exec: environment variable contains NUL");
}

}  // namespace
}  // namespace platform::process
