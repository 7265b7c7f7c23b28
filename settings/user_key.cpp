#include "settings/user_key.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "settings/safe_file.h"

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Key = unsigned char[kKeySize];

// A value that is unset, empty or relative is passed over; a relative one would tie the key's
// place to the working directory.
std::string ConfigHome()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return xdg;
    const std::string home = HomeDirectory();
    return home.empty() ? std::string() : home + "/.config";
}

std::string Dir(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err)
{
    throw std::runtime_error("密码密钥" + what + "失败: " + path + ": " + std::strerror(err));
}

// Exactly kKeySize bytes or nothing.
bool ReadKey(const std::string& path, Key key)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte more than a key, so that a longer file shows itself: got becomes 33 and the file is
    // refused instead of being cut to its first 32 bytes.
    unsigned char buf[kKeySize + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != kKeySize)
        return false;
    std::memcpy(key, buf, kKeySize);
    return true;
}

// Reads the key, or makes it: written whole to a private temporary file that is then
// linked into place, so a concurrent reader never sees half a key and two first uses
// agree on one key.
void LoadOrMakeKey(Key key)
{
    const std::string path = UserKeyPath();
    if (path.empty())
        throw std::runtime_error("密码密钥: 找不到用户的配置目录");
    if (ReadKey(path, key))
        return;
    // A file is there but gave no key. Making a new one would leave every password protected under
    // the old key impossible to open, so stop here.
    if (access(path.c_str(), F_OK) == 0)
        throw std::runtime_error("密码密钥已损坏: " + path);
    if (int err = MakeDirectories(Dir(path), 0700))
        Fail("目录创建", Dir(path), err);

    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, sizeof fresh) != 1)
        throw std::runtime_error("密码密钥: 无法取得随机数");
    const int err = PlaceFile(path, std::string(reinterpret_cast<const char*>(fresh), sizeof fresh), 0600,
                              PlaceMode::KeepExisting);
    OPENSSL_cleanse(fresh, sizeof fresh);
    if (err != 0)
        Fail("创建", path, err);
    // With KeepExisting, success can also mean that another process placed its key first, so the
    // key used is the one in the file, not fresh.
    if (!ReadKey(path, key))
        throw std::runtime_error("密码密钥已损坏: " + path);
}

std::string Base64Encode(const std::vector<unsigned char>& in)
{
    // Three bytes become four characters, and EVP_EncodeBlock adds a NUL: 34 bytes need 4 * 12 + 1
    // = 49, cut to 48 below.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool Base64Decode(const std::string& in, std::vector<unsigned char>& out)
{
    if (in.empty() || in.size() % 4 != 0)
        return false;
    out.resize(in.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t len = static_cast<size_t>(n);
    // Those 48 characters end in two '=' signs; n is 36, and the two checks bring it back to 34.
    if (in[in.size() - 1] == '=')
        --len;
    if (in[in.size() - 2] == '=')
        --len;
    out.resize(len);
    return true;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

} // namespace

std::string UserKeyPath()
{
    std::string home = ConfigHome();
    return home.empty() ? std::string() : home + "/kavo/user.key";
}

std::string ProtectPassword(const std::string& plain, const std::string& field)
{
    Key key;
    LoadOrMakeKey(key);

    std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
    unsigned char* nonce = blob.data();
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + plain.size();
    if (RAND_bytes(nonce, kNonceSize) != 1)
        throw std::runtime_error("密码加密: 无法取得随机数");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1
        && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(field.data()),
                             static_cast<int>(field.size())) == 1
        && EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<int>(plain.size())) == 1
        && EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        throw std::runtime_error("密码加密失败");
    return kProtectedPrefix + Base64Encode(blob);
}

std::string UnprotectPassword(const std::string& stored)
{
    std::string plain;
    UnprotectPassword(stored, plain);
    return plain;
}

bool UnprotectPassword(const std::string& stored, std::string& plain, const std::string& field)
{
    plain.clear();
    // Both prefixes are as long; an old value was sealed without associated data.
    const bool sealedForField = stored.rfind(kProtectedPrefix, 0) == 0;
    if (!sealedForField && stored.rfind(kOldProtectedPrefix, 0) != 0) {
        plain = stored;
        return true;
    }
    const std::string aad = sealedForField ? field : std::string();

    std::vector<unsigned char> blob;
    if (!Base64Decode(stored.substr(std::strlen(kProtectedPrefix)), blob) || blob.size() < kNonceSize + kTagSize)
        return false;
    Key key;
    if (!ReadKey(UserKeyPath(), key))
        return false;

    const size_t cipherSize = blob.size() - kNonceSize - kTagSize;
    unsigned char* nonce = blob.data();
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + cipherSize;
    std::string out(cipherSize, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1
        && (aad.empty()
            || EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                 static_cast<int>(aad.size())) == 1)
        && EVP_DecryptUpdate(ctx.get(), bytes, &len, cipher, static_cast<int>(cipherSize)) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1
        && EVP_DecryptFinal_ex(ctx.get(), bytes + len, &len) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    plain = std::move(out);
    return true;
}
