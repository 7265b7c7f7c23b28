/*
 * Checks a card frame by computing the MD5 text of its payload with OpenSSL and comparing its
 * first digits with the frame's last four bytes, written as the same lower-case hexadecimal.
 */
#include "porttest/md5.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

namespace {

constexpr int kCheckBytes = 4;
constexpr int kMaxPayload = 256;

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string Md5DigestText(const void* data, size_t length)
{
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1
        || EVP_DigestUpdate(context.get(), data, length) != 1
        || EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1)
        return std::string();
    char text[2 * EVP_MAX_MD_SIZE + 1] = {};
    for (unsigned int i = 0; i < digestLength; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 2 * digestLength);
}

bool CheckCardFrame(const uint8_t* bytes, int count)
{
    // A count of 4 is accepted and means an empty payload, whose check bytes must then be d4 1d 8c
    // d9.
    if (bytes == nullptr || count < kCheckBytes || count > kMaxPayload + kCheckBytes)
        return false;
    const int payload = count - kCheckBytes;
    char check[2 * kCheckBytes + 1] = {};
    for (int i = 0; i < kCheckBytes; ++i)
        std::snprintf(check + 2 * i, 3, "%02x", bytes[payload + i]);
    // When the digest fails its text is empty, which cannot equal eight digits, so the frame is
    // rejected.
    return Md5DigestText(bytes, static_cast<size_t>(payload)).compare(0, 2 * kCheckBytes, check) == 0;
}
