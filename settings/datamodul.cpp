#include "settings/datamodul.h"

#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/status_sink.h"
#include "modem/codepage.h"
#include "settings/user_key.h"

TDataModule1* DataModule1 = nullptr;

std::atomic<int32_t>& SettingsDatabaseAvailable()
{
    // Never destroyed: the program state refers to it while workers may still run.
    static std::atomic<int32_t>& flag = *new std::atomic<int32_t>(0);
    return flag;
}

namespace {

// Runs on each way out of a method, a throw included. A statement left open would make
// sqlite3_close refuse to close the connection.
struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// A column's text (NULL reads as empty), UTF-8 in the file, GBK for the program.
std::string ColumnText(sqlite3_stmt* stmt, int col)
{
    // Text first, byte count second: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then counts the converted form. A port held as the number 8080 comes
    // out as "8080", 4 bytes.
    const unsigned char* text = sqlite3_column_text(stmt, col);
    if (!text)
        return {};
    return Utf8ToGbk(std::string(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(stmt, col))));
}

} // namespace

std::string ProgramDirectory()
{
    char buf[PATH_MAX];
    // readlink adds no terminating zero and cuts a longer path without an error, so the text is
    // delimited by n alone.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    // "/opt/x/prog" gives "/opt/x". A program directly under the root has its slash at 0, where
    // substr would give an empty text instead of "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

TDataModule1::TDataModule1(std::string databasePath) : m_path(std::move(databasePath)) {}

TDataModule1::~TDataModule1()
{
    sqlite3_close(m_db);
}

void TDataModule1::Raise() const
{
    // The text is that of the latest call on m_db, so call Raise before any other SQLite call. The
    // exception copies it before unwinding finalizes the statement.
    throw EDatabaseError(m_db ? sqlite3_errmsg(m_db) : "out of memory");
}

void TDataModule1::Connect()
{
    // Already open, so methods may call this freely before their SQL.
    if (m_db)
        return;
    // Without SQLITE_OPEN_CREATE: the programs never make the database.
    int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still hands back a handle, which carries the message and has to be
        // closed. The text is copied before the close, and m_db goes back to null so that a later
        // call tries again and the destructor does not close it twice.
        std::string text = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw EDatabaseError(text + ": " + m_path);
    }
    // Another program may hold the file for a moment.
    sqlite3_busy_timeout(m_db, 2000);
}

std::optional<TSettingsRow> TDataModule1::LoadSettings()
{
    struct stat st {};
    // Only a file that is not there counts as missing; any other trouble is the database's.
    if (stat(m_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // The folder is named: an installed copy looks in the user's data folder, not beside itself.
        const size_t slash = m_path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : m_path.substr(0, slash);
        ShowMessage("配置信息丢失!\n数据目录: " + folder);
        return std::nullopt;
    }
    SettingsDatabaseAvailable().store(1);
    Connect();

    // The first row, whatever its ID; naming the columns makes a missing one an error.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT username, pwd, serverip, port, flg, com, botelu FROM S_User",
                           -1, &raw, nullptr) != SQLITE_OK)
        Raise();
    Stmt stmt(raw);
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW)
        Raise();

    TSettingsRow row;
    row.flg = sqlite3_column_int(raw, 4);
    if (row.flg == 1) {
        const unsigned char* pwd = sqlite3_column_text(raw, 1);
        if (pwd) {
            std::string plain;
            row.passwordUnreadable = !UnprotectPassword(
                std::string(reinterpret_cast<const char*>(pwd), static_cast<size_t>(sqlite3_column_bytes(raw, 1))),
                plain);
            row.password = Utf8ToGbk(plain);
        }
    }
    row.userName = ColumnText(raw, 0);
    row.serverAddress = ColumnText(raw, 2);
    row.port = ColumnText(raw, 3);
    row.comPort = ColumnText(raw, 5);
    row.baudText = ColumnText(raw, 6);
    stmt.reset();

    // A database from before the PIN has no simpin column: no PIN.
    if (HasColumn("simpin")) {
        if (sqlite3_prepare_v2(m_db, "SELECT simpin FROM S_User", -1, &raw, nullptr) != SQLITE_OK)
            Raise();
        Stmt pinStmt(raw);
        rc = sqlite3_step(raw);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            Raise();
        const unsigned char* pin = rc == SQLITE_ROW ? sqlite3_column_text(raw, 0) : nullptr;
        if (pin) {
            row.simPinUnreadable = !UnprotectPassword(
                std::string(reinterpret_cast<const char*>(pin), static_cast<size_t>(sqlite3_column_bytes(raw, 0))),
                row.simPin, kSimPinField);
        }
    }
    // A database from before the setting has no rtscts column: flow control off.
    if (HasColumn("rtscts")) {
        if (sqlite3_prepare_v2(m_db, "SELECT rtscts FROM S_User", -1, &raw, nullptr) != SQLITE_OK)
            Raise();
        Stmt flowStmt(raw);
        rc = sqlite3_step(raw);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            Raise();
        row.hardwareFlowControl = rc == SQLITE_ROW && sqlite3_column_int(raw, 0) == 1;
    }
    LoadServiceSettings(row);
    return row;
}

bool TDataModule1::HasColumn(const char* name)
{
    // The comparison is exact, so give the name in the letter case that the ALTER TABLE statements
    // use.
    return HasRow("SELECT 1 FROM pragma_table_info('S_User') WHERE name = ?1", name);
}

bool TDataModule1::HasServiceTable()
{
    return HasRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'S_Service'");
}

bool TDataModule1::HasRow(const char* query, const char* parameter)
{
    Connect();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, query, -1, &raw, nullptr) != SQLITE_OK)
        Raise();
    Stmt stmt(raw);
    // SQLITE_STATIC makes no copy: parameter must stay valid until stmt is finalized at the end of
    // this method.
    if (parameter)
        sqlite3_bind_text(raw, 1, parameter, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(raw);
    // An error must not pass for "no row", or a caller would go on to add a column or skip
    // settings that are there.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        Raise();
    return rc == SQLITE_ROW;
}

void TDataModule1::LoadServiceSettings(TSettingsRow& row)
{
    // A database from before the service link's settings: their defaults.
    if (!HasServiceTable())
        return;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT name, value FROM S_Service", -1, &raw, nullptr) != SQLITE_OK)
        Raise();
    Stmt stmt(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        if (!name || !value)
            continue;
        const std::string text(value, static_cast<size_t>(sqlite3_column_bytes(raw, 1)));
        const std::string key = name;
        if (key == "cafile")
            row.caFile = text;  // a path: bytes as given
        else if (key == "signsecret")
            row.signingSecretUnreadable = !UnprotectPassword(text, row.signingSecret, kSigningSecretField);
        else if (key == "extrafields")
            row.extraFields = text == "1";
        else if (key == "modemname")
            row.modemName = Utf8ToGbk(text);
    }
    if (rc != SQLITE_DONE)
        Raise();
}

void TDataModule1::SaveServiceSetting(const char* name, const std::string& value)
{
    Connect();
    if (value.empty() && !HasServiceTable())
        return;  // nothing kept, nothing to clear
    if (sqlite3_exec(m_db, "CREATE TABLE IF NOT EXISTS S_Service (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        Raise();
    sqlite3_stmt* raw = nullptr;
    // An empty value is not stored: its row goes, and the next load finds the default. The DELETE
    // has no ?2, hence the condition on the second binding. REPLACE relies on name being the
    // primary key, so a second save overwrites the first.
    const char* sql = value.empty() ? "DELETE FROM S_Service WHERE name = ?1"
                                    : "INSERT OR REPLACE INTO S_Service (name, value) VALUES (?1, ?2)";
    if (sqlite3_prepare_v2(m_db, sql, -1, &raw, nullptr) != SQLITE_OK)
        Raise();
    Stmt stmt(raw);
    sqlite3_bind_text(raw, 1, name, -1, SQLITE_STATIC);
    if (!value.empty())
        sqlite3_bind_text(raw, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE)
        Raise();
}

void TDataModule1::SaveCaFile(const std::string& path)
{
    // Not converted to UTF-8, and LoadServiceSettings reads it back the same way.
    SaveServiceSetting("cafile", path);
}

void TDataModule1::SaveSigningSecret(const std::string& secret)
{
    // Protected first: a key that cannot be made leaves the database untouched.
    SaveServiceSetting("signsecret", secret.empty() ? std::string() : ProtectPassword(secret, kSigningSecretField));
}

void TDataModule1::SaveExtraFields(bool on)
{
    // Off is the empty text, so it deletes the row and a load falls back to false.
    SaveServiceSetting("extrafields", on ? "1" : "");
}

void TDataModule1::SaveModemName(const std::string& gbkName)
{
    SaveServiceSetting("modemname", GbkToUtf8(gbkName));
}

void TDataModule1::SaveSimPin(const std::string& pin)
{
    // Protect first: a key that cannot be made leaves the database untouched.
    const std::string stored = pin.empty() ? std::string() : ProtectPassword(pin, kSimPinField);
    Connect();
    const bool hasColumn = HasColumn("simpin");
    if (!hasColumn && pin.empty())
        return;  // nothing kept, nothing to clear
    if (!hasColumn
        && sqlite3_exec(m_db, "ALTER TABLE S_User ADD COLUMN simpin TEXT", nullptr, nullptr, nullptr) != SQLITE_OK)
        Raise();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, "UPDATE S_User SET simpin = ?1 WHERE ID = 1", -1, &raw, nullptr) != SQLITE_OK)
        Raise();
    Stmt stmt(raw);
    sqlite3_bind_text(raw, 1, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE)
        Raise();
}

void TDataModule1::SaveHardwareFlowControl(bool on)
{
    Connect();
    if (!HasColumn("rtscts")) {
        if (!on)
            return;  // off, as without the column
        if (sqlite3_exec(m_db, "ALTER TABLE S_User ADD COLUMN rtscts INTEGER", nullptr, nullptr, nullptr) != SQLITE_OK)
            Raise();
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, "UPDATE S_User SET rtscts = ?1 WHERE ID = 1", -1, &raw, nullptr) != SQLITE_OK)
        Raise();
    Stmt stmt(raw);
    // Off is written as 0 once the column exists, so an earlier 1 does not remain.
    sqlite3_bind_int(raw, 1, on ? 1 : 0);
    if (sqlite3_step(raw) != SQLITE_DONE)
        Raise();
}

void TDataModule1::SaveLoginSettings(const std::string& userName, const std::string& password,
                                     const std::string& serverAddress, int32_t port, int32_t flg)
{
    // Protect before touching the database: a key that cannot be made leaves the row as it was.
    const std::string pwd = flg == 1 ? ProtectPassword(GbkToUtf8(password), kPasswordField) : std::string();
    const std::string user = GbkToUtf8(userName);
    const std::string address = GbkToUtf8(serverAddress);

    Connect();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, "UPDATE S_User SET username = ?1, pwd = ?2, serverip = ?3, port = ?4, flg = ?5 "
                           "WHERE ID = 1", -1, &raw, nullptr) != SQLITE_OK)
        Raise();
    Stmt stmt(raw);
    sqlite3_bind_text(raw, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, pwd.data(), static_cast<int>(pwd.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 3, address.data(), static_cast<int>(address.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(raw, 4, port);
    sqlite3_bind_int(raw, 5, flg);
    if (sqlite3_step(raw) != SQLITE_DONE)
        Raise();
}

void TDataModule1::SavePortSettings(const std::string& comPort, const std::string& baudText)
{
    // The baud rate is kept as the text it was given; nothing here checks that it is a number.
    const std::string com = GbkToUtf8(comPort);
    const std::string baud = GbkToUtf8(baudText);

    Connect();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, "UPDATE S_User SET com = ?1, botelu = ?2 WHERE ID = 1", -1, &raw, nullptr)
        != SQLITE_OK)
        Raise();
    Stmt stmt(raw);
    sqlite3_bind_text(raw, 1, com.data(), static_cast<int>(com.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, baud.data(), static_cast<int>(baud.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE)
        Raise();
}

void TDataModule1::SaveAccountSettings(const std::string& userName, const std::string& serverAddress, int32_t port)
{
    // No password is involved, so this path needs no key and works even when the stored pwd cannot
    // be opened.
    const std::string user = GbkToUtf8(userName);
    const std::string address = GbkToUtf8(serverAddress);

    Connect();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db, "UPDATE S_User SET username = ?1, serverip = ?2, port = ?3 WHERE ID = 1", -1, &raw,
                           nullptr) != SQLITE_OK)
        Raise();
    Stmt stmt(raw);
    sqlite3_bind_text(raw, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, address.data(), static_cast<int>(address.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(raw, 3, port);
    if (sqlite3_step(raw) != SQLITE_DONE)
        Raise();
}
