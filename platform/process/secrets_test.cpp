/*
 * Checks that a secret passed in the environment can be wiped from a running process, and that
 * children can run under another user's ids. The wipe is permanent for a process, so one test
 * starts this same binary again with a filter that selects the other test, and judges it by exit
 * status and output. The user tests look up accounts, then start a shell as one of them.
 */
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/child_user.h"
#include "platform/process/run.h"
#include "platform/process/secrets.h"

namespace platform::process {
namespace {

constexpr const char* kSecret = "hunter2-0123456789";

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// readlink adds no terminating NUL, so the string is built from the returned length; failure gives
// an empty path.
std::string selfExe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Runs in a process of its own (started by the test below with the secret in
// its environment), since it changes the process for good.
TEST(Secrets, ChildSideForgetsTheVariableAndTurnsUndumpable) {
    if (std::getenv("DRELK_SECRETS_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by ForgottenVariable... below";
    // Shows that the secret is there to begin with; without this, the later searches could succeed
    // with nothing to find.
    ASSERT_NE(readFile("/proc/self/environ").find(kSecret), std::string::npos);
    ForgetEnvironmentVariable("DRELK_TEST_SECRET");
    ASSERT_TRUE(MakeUndumpable());
    EXPECT_EQ(std::getenv("DRELK_TEST_SECRET"), nullptr);
    EXPECT_EQ(readFile("/proc/self/environ").find(kSecret), std::string::npos);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
    // A child inherits nothing of it either.
    auto shown = process::Run({.program = "/bin/sh", .args = {"-c", "env; cat /proc/$PPID/environ"}, .env = {}});
    ASSERT_TRUE(shown) << shown.error().text();
    // The output holds both the inherited variables and whatever cat could read of this process's
    // block.
    EXPECT_EQ(shown->out.find(kSecret), std::string::npos) << shown->out;
}

TEST(Secrets, ForgottenVariableIsGoneFromTheProcessAndItsChildren) {
    auto child = process::Run({.program = selfExe(),
                      .args = {"--gtest_filter=Secrets.ChildSideForgetsTheVariableAndTurnsUndumpable"},
                      .env = {"DRELK_SECRETS_TEST_CHILD=1", std::string("DRELK_TEST_SECRET=") + kSecret}});
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_TRUE(child->Succeeded()) << child->out << child->err;
    // A skipped test also exits with success, so the exit status alone would not show that the
    // child side ran.
    EXPECT_NE(child->out.find("[  PASSED  ] 1 test"), std::string::npos) << child->out;
}

TEST(ChildUser, LooksUpByNameAndNumberAndRefusesTheUnknown) {
    auto root = LookUpChildUser("root");
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ(root->uid, 0u);
    auto byNumber = LookUpChildUser("0");
    ASSERT_TRUE(byNumber) << byNumber.error().text();
    EXPECT_EQ(*byNumber, *root);
    auto none = LookUpChildUser("no-such-user-for-sure");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().NotFound());
    EXPECT_EQ(none.error().text(), "no user \"no-such-user-for-sure\"");
}

TEST(ChildUser, ChildRunsWithTheUsersIdsAndGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may start a child as another user";
    auto nobody = LookUpChildUser("nobody");
    ASSERT_TRUE(nobody) << nobody.error().text();
    // $PPID is the test process. The final cat is expected to fail, so the shell's exit status is
    // not checked.
    Command command{.program = "/bin/sh", .args = {"-c", "id -u; id -g; id -G; cat /proc/$PPID/environ"}, .env = {}};
    command.user = *nobody;
    auto shown = process::Run(command);
    ASSERT_TRUE(shown) << shown.error().text();
    // With uid and gid both 65534, this is "65534\n65534\n", compared with the first 12 characters
    // of the output.
    std::string want = std::to_string(nobody->uid) + "\n" + std::to_string(nobody->gid) + "\n";
    EXPECT_EQ(shown->out.substr(0, want.size()), want) << shown->out;
    // Our own /proc files are not its to read.
    EXPECT_NE(shown->err.find("Permission denied"), std::string::npos) << shown->err;
}

}  // namespace
}  // namespace platform::process
