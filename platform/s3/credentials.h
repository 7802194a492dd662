// The identity an S3 client signs with, read from an operator's file:
//
//   # DRELK_LOG_STORE_CREDENTIALS=/etc/drelk/s3.toml, mode 0600
//   access_key_id = "AKIA..."
//   secret_access_key = "..."
//
//   auto file = ReadCredentialsFile("/etc/drelk/s3.toml");
//   if (!file->warning.empty()) log(file->warning);   // readable by others
//
// The secret never leaves this value and the client: no error text, log line
// or answer repeats it (errors name the file and the line only). A file that
// other users may read is accepted with a warning, as an operator may be
// setting things up; one that is not a regular file, or over 64 KiB, is
// refused. Errors carry kInvalidArgument (kNotFound when the file is missing).
// Pure functions but for reading the file; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::s3 {

struct Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
};

struct CredentialsFile {
    Credentials credentials;
    std::string warning;  // "" or why the file should be tightened
};

[[nodiscard]] Result<CredentialsFile> ReadCredentialsFile(const std::string& path);

// The same reading rules over a file's text; `origin` names it in errors.
[[nodiscard]] Result<Credentials> ParseCredentials(std::string_view text, std::string_view origin);

}  // namespace platform::s3
