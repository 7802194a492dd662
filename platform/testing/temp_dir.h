// Test helper: a fresh temporary directory, removed with everything in it,
// and files and scripts written into it. The one temporary directory of the
// tests of every room.
//
//   platform::fixtures::TempDir dir;
//   std::string script = dir.WriteScript("bin/tool", "echo hi");
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform::fixtures {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "drelk-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // `relative` inside this directory.
    std::string At(const std::string& relative) const { return (path_ / relative).string(); }

    // Writes `content` to `relative` (parent directories created) with `mode`.
    std::string WriteFile(const std::string& relative, const std::string& content, mode_t mode) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        ::chmod(file.c_str(), mode);
        return file.string();
    }

    // `text` with every "@" replaced by this directory's path.
    std::string Expand(std::string text) const {
        const std::string dir = path_.string();
        for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size())) {
            text.replace(at, 1, dir);
        }
        return text;
    }

    std::string WriteScript(const std::string& relative, const std::string& body) const {
        return WriteFile(relative, "#!/bin/sh\n" + body + "\n", 0755);
    }

private:
    std::filesystem::path path_;
};

}  // namespace platform::fixtures
