#include "platform/s3/credentials.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace platform::s3 {
namespace {

TEST(ParseCredentials, Table) {
    struct Case {
        const char* text;
        const char* error;  // "" when accepted
    } const cases[] = {
        {"access_key_id = \"AK1\"\nsecret_access_key = \"s/e+c=r\"\n", ""},
        {"# the store's identity\nsecret_access_key = 's/e+c=r'\naccess_key_id = 'AK1'\n", ""},
        {"access_key_id = \"AK1\"\n", "secret_access_key is missing"},
        {"secret_access_key = \"s/e+c=r\"\n", "access_key_id is missing"},
        {"access_key_id = \"AK1\"\nsecret_access_key = \"\"\n", "line 2: secret_access_key must be a non-empty"},
        {"access_key_id = \"A K\"\nsecret_access_key = \"s\"\n", "line 1: access_key_id must be"},
        {"access_key_id = 12\nsecret_access_key = \"s\"\n", "line 1: access_key_id must be"},
        {"access_key_id = \"AK1\"\nsecret_access_key = \"s\"\nregion = \"x\"\n", "line 3: unknown key"},
        {"access_key_id = \"AK1\nsecret_access_key = \"s\"\n", "line 1"},
        {"access_key_id = \"AK1\"\n\xc2\xa0secret_access_key = \"s\"\n", "line 2: a byte outside ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseCredentials(c.text, "creds.toml");
        if (*c.error == '\0') {
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(got->accessKeyId, "AK1");
            EXPECT_EQ(got->secretAccessKey, "s/e+c=r");
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
            EXPECT_EQ(got.error().text().rfind("creds.toml: ", 0), 0u) << got.error().text();
        }
    }
}

class CredentialsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/s3-credentials-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string write(const std::string& text, mode_t mode) {
        const std::string path = dir_ + "/credentials";
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(CredentialsFileTest, ReadsAndWarnsWhenOthersMayRead) {
    const std::string text = "access_key_id = \"AK1\"\nsecret_access_key = \"topsecret\"\n";
    struct Case {
        mode_t mode;
        bool warns;
    } const cases[] = {{0600, false}, {0400, false}, {0640, true}, {0644, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto got = ReadCredentialsFile(write(text, c.mode));
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->credentials.secretAccessKey, "topsecret");
        EXPECT_EQ(!got->warning.empty(), c.warns) << got->warning;
        EXPECT_EQ(got->warning.find("topsecret"), std::string::npos);
    }
}

TEST_F(CredentialsFileTest, RefusesWhatIsNoCredentialsFile) {
    const auto missing = ReadCredentialsFile(dir_ + "/none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, StatusCode::kNotFound);
    const auto directory = ReadCredentialsFile(dir_);
    ASSERT_FALSE(directory.has_value());
    EXPECT_NE(directory.error().text().find("not a regular file"), std::string::npos);
    const auto big = ReadCredentialsFile(write(std::string(70 << 10, '#'), 0600));
    ASSERT_FALSE(big.has_value());
    EXPECT_NE(big.error().text().find("larger than 64 KiB"), std::string::npos);
    // A malformed file's error names the line, never the secret on it.
    const auto bad = ReadCredentialsFile(write("access_key_id = \"AK1\"\nsecret_access_key = topsecret\n", 0600));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text().find("topsecret"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace platform::s3
