/*
 * Signs the id, time and body with HMAC-SHA256 and returns the result as versioned base64 text,
 * keeping no state.
 */
#include "temporal-service/notify/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

namespace drelk::notify {

std::string Signature(std::string_view key, std::string_view id, std::int64_t timestamp, std::string_view body) {
    std::string content = fmt::format("{}.{}.", id, timestamp);
    content.append(body);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(content.data()),
             content.size(), mac, &macLen) == nullptr) {
        return "v1,";  // out of memory: a signature no receiver accepts
    }
    // Each started group of 3 bytes becomes 4 characters: 32 bytes need 44, plus one for the NUL
    // that EVP_EncodeBlock writes and the resize drops.
    std::string out(4 * ((macLen + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(macLen));
    out.resize(static_cast<std::size_t>(n));
    return "v1," + out;
}

}  // namespace drelk::notify
