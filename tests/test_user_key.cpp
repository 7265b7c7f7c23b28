// Values protected under the user's key: each opens in the field it was sealed for and in
// no other, and the values older versions kept (enc1:, sealed without the field) still open.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "settings/datamodul.h"
#include "settings/user_key.h"

namespace fs = std::filesystem;

namespace {

// Runs one statement over a connection of its own, so a test can alter the database without going
// through TDataModule1. SQLITE_DONE is expected, so a statement that returns a row counts as a
// failure. A failed ASSERT leaves only this helper; the calling test goes on.
void Exec(const std::string& path, const std::string& statement, const std::string& value = {})
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // The value is bound only where the statement has a parameter: binding to an index that does
    // not exist is an error in SQLite.
    if (sqlite3_bind_parameter_count(stmt) > 0)
        sqlite3_bind_text(stmt, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Returns the first column of the first row as stored, still sealed; no row and NULL both give an
// empty string. The checks are EXPECT because ASSERT returns without a value, which only a void
// function allows.
std::string Value(const std::string& path, const std::string& query)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// A value as an older version sealed it: "enc1:" + base64(nonce, ciphertext, tag) of
// AES-256-GCM under the key file's 32 bytes, with no associated data.
std::string OldSeal(const std::string& plain)
{
    // The key file must already exist, so a test has to save something through TDataModule1 before
    // it calls this.
    std::ifstream in(UserKeyPath(), std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(key.size(), 32u);
    // GCM ciphertext is as long as its plain text: "old-password" (12 bytes) gives 12 + 12 + 16 =
    // 40 bytes.
    std::vector<unsigned char> blob(12 + plain.size() + 16);
    EXPECT_EQ(RAND_bytes(blob.data(), 12), 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 blob.data()),
              1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, blob.data() + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    // Final adds no bytes in GCM and sets len to 0, which is why the tag's place below is counted
    // from plain.size(). The tag can be fetched only after this call.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, blob.data() + 12 + len, &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, blob.data() + 12 + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    // 40 bytes need 4 * (42 / 3) = 56 characters, plus one for the NUL that EVP_EncodeBlock
    // writes; the resize to its return value drops that NUL.
    std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), blob.data(), static_cast<int>(blob.size()))));
    return "enc1:" + text;
}

class UserKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/kavo-userkey-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        db = dir + "/smsdatabase.mdb";
        fs::copy_file(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb", db);
        // The copy takes over the template's mode, and a read-only one would keep Exec from
        // writing.
        fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string dir;
    std::string db;
};

} // namespace

TEST_F(UserKey, AValueOpensInTheFieldItWasSealedForAndInNoOther)
{
    const std::vector<std::string> fields = {kPasswordField, kSimPinField, kSigningSecretField};
    for (const std::string& sealedFor : fields) {
        const std::string stored = ProtectPassword("s3cret", sealedFor);
        EXPECT_EQ(stored.rfind("enc2:", 0), 0u) << stored;
        for (const std::string& openedIn : fields) {
            SCOPED_TRACE(sealedFor + " opened in " + openedIn);
            // Starts non-empty so that the check below proves a refused value also clears the
            // output.
            std::string plain = "left over";
            EXPECT_EQ(UnprotectPassword(stored, plain, openedIn), sealedFor == openedIn);
            EXPECT_EQ(plain, sealedFor == openedIn ? "s3cret" : "");
        }
    }
}

// Someone who may write the settings database but has not the key moves the signing secret
// into the password, which the login sends to the service, or the password into the PIN:
// neither opens there.
TEST_F(UserKey, AValueMovedToAnotherFieldOfTheDatabaseDoesNotOpen)
{
    {
        TDataModule1 store(db);
        store.SaveLoginSettings("bob", "bobs-password", "host", 80, 1);
        store.SaveSigningSecret("signing-secret");
        store.SaveSimPin("1234");
        const auto row = store.LoadSettings();
        ASSERT_TRUE(row);
        // All three open in their own places first, so the refusals further down can come only
        // from the move.
        EXPECT_EQ(row->password, "bobs-password");
        EXPECT_EQ(row->signingSecret, "signing-secret");
        EXPECT_EQ(row->simPin, "1234");
    }
    // SQLite evaluates the right-hand sides before it assigns, so simpin receives the sealed
    // password and not the secret just put into pwd.
    Exec(db, "UPDATE S_User SET pwd = (SELECT value FROM S_Service WHERE name = 'signsecret'), "
             "simpin = (SELECT pwd FROM S_User)");
    TDataModule1 store(db);
    const auto row = store.LoadSettings();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->password, "");
    // The flag tells a value that would not open from one that was never set, since both read as
    // empty.
    EXPECT_TRUE(row->passwordUnreadable);
    EXPECT_EQ(row->simPin, "");
    EXPECT_TRUE(row->simPinUnreadable);
    // The secret was copied, not taken away, so the original still opens in its own field.
    EXPECT_EQ(row->signingSecret, "signing-secret");
    EXPECT_FALSE(row->signingSecretUnreadable);
}

// Values an older version sealed keep opening where they are; the next save seals them anew.
TEST_F(UserKey, OldValuesWithoutTheFieldKeepOpening)
{
    {
        TDataModule1 store(db);
        store.SaveLoginSettings("bob", "placeholder", "host", 80, 1);  // makes the key and the row
        store.SaveSigningSecret("placeholder");
        store.SaveSimPin("0000");
    }
    Exec(db, "UPDATE S_User SET pwd = ?1", OldSeal("old-password"));
    Exec(db, "UPDATE S_User SET simpin = ?1", OldSeal("4321"));
    Exec(db, "UPDATE S_Service SET value = ?1 WHERE name = 'signsecret'", OldSeal("old-secret"));
    {
        TDataModule1 store(db);
        const auto row = store.LoadSettings();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->password, "old-password");
        EXPECT_FALSE(row->passwordUnreadable);
        EXPECT_EQ(row->simPin, "4321");
        EXPECT_FALSE(row->simPinUnreadable);
        EXPECT_EQ(row->signingSecret, "old-secret");
        EXPECT_FALSE(row->signingSecretUnreadable);
        store.SaveLoginSettings("bob", row->password, "host", 80, 1);
    }
    // Reads the raw column, because LoadSettings returns plain text and would not show which
    // format is stored.
    EXPECT_EQ(Value(db, "SELECT pwd FROM S_User").rfind("enc2:", 0), 0u);
    TDataModule1 store(db);
    const auto row = store.LoadSettings();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->password, "old-password");
    // A damaged old value does not open either.
    std::string damaged = OldSeal("x");
    // "x" seals to 29 bytes, so the base64 ends in a single "=". The third character from the end
    // holds six bits of the tag and no padding, so swapping it always changes the tag.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    std::string plain;
    EXPECT_FALSE(UnprotectPassword(damaged, plain, kPasswordField));
}
