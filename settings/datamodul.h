// Settings store: the one row of table S_User in smsdatabase.mdb in the client's data folder
// (settings/data_dir.h; SQLite). Texts are GBK inside the program and UTF-8 in the file; the remembered password
// is kept protected under the user's key (settings/user_key.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;

// An error of the database layer, carrying the layer's own text.
class EDatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One settings row; texts are GBK bytes.
struct TSettingsRow {
    std::string userName;
    std::string password;       // empty unless flg is 1
    // flg is 1 and pwd holds a protected password that this user's key cannot open
    // (another user's, or a lost key): password is then empty.
    bool passwordUnreadable = false;
    std::string serverAddress;
    std::string port;           // as text
    int32_t flg = 0;
    std::string comPort;
    std::string baudText;
    // The SIM's PIN (column simpin, protected like pwd); empty when none is kept or the
    // database predates the column.
    std::string simPin;
    // simpin holds a protected PIN that this user's key cannot open: simPin is then empty.
    bool simPinUnreadable = false;

    // The service link (table S_Service; these defaults when the database has none).
    std::string caFile;         // PEM file that alone verifies an HTTPS service; empty: the system's store
    std::string signingSecret;  // signs every request (kept protected like pwd); empty: unsigned
    // A protected secret that this user's key cannot open: signingSecret is then empty.
    bool signingSecretUnreadable = false;
    bool extraFields = false;   // forwards carry id, sent and modem
    std::string modemName;      // the modem's name in forwards (GBK); empty: the SIM's IMSI
    // Hardware flow control (RTS/CTS) on the modem's port (column rtscts, 1: on); off when
    // the database predates the column.
    bool hardwareFlowControl = false;
};

// The folder of the running program (of /proc/self/exe).
std::string ProgramDirectory();

class TDataModule1 {
public:
    // databasePath: the settings file, smsdatabase.mdb in the data folder.
    explicit TDataModule1(std::string databasePath);
    ~TDataModule1();
    TDataModule1(const TDataModule1&) = delete;
    TDataModule1& operator=(const TDataModule1&) = delete;

    // Reads the first row. Sets SettingsDatabaseAvailable() when the file exists; a missing
    // file shows "配置信息丢失!" with the folder looked in and returns nothing without
    // touching the database. An empty table returns nothing. Throws EDatabaseError.
    std::optional<TSettingsRow> LoadSettings();
    // Updates row ID 1 (nothing when there is none). The password is written protected when
    // flg is 1 and as an empty text otherwise. Throw EDatabaseError.
    void SaveLoginSettings(const std::string& userName, const std::string& password,
                           const std::string& serverAddress, int32_t port, int32_t flg);
    void SavePortSettings(const std::string& comPort, const std::string& baudText);
    // Updates username, serverip and port of row ID 1 and leaves pwd and flg as they are, for
    // a change that is not about the password. Throws EDatabaseError.
    void SaveAccountSettings(const std::string& userName, const std::string& serverAddress, int32_t port);
    // Keeps pin protected in simpin of row ID 1 (empty: none); adds the column to a database
    // made without it. The other columns stay as they are. Throws EDatabaseError, or
    // std::runtime_error when the key cannot be made.
    void SaveSimPin(const std::string& pin);
    // The service link's settings, each a row of table S_Service, which the first of them
    // adds to the database; S_User stays as it is. An empty text removes the setting. The
    // secret is kept protected like the password. Throw EDatabaseError, or
    // std::runtime_error when the key cannot be made.
    void SaveCaFile(const std::string& path);
    void SaveSigningSecret(const std::string& secret);
    void SaveExtraFields(bool on);
    void SaveModemName(const std::string& gbkName);
    // Keeps the port's hardware flow control in rtscts of row ID 1; adds the column to a
    // database made without it (only to turn it on). Throws EDatabaseError.
    void SaveHardwareFlowControl(bool on);

    const std::string& DatabasePath() const { return m_path; }

private:
    // Opens the existing file (never creates one); the connection then stays open.
    void Connect();
    bool HasColumn(const char* name);
    bool HasServiceTable();
    // Whether the query (with parameter bound to ?1, if any) gives a row.
    bool HasRow(const char* query, const char* parameter = nullptr);
    void LoadServiceSettings(TSettingsRow& row);
    void SaveServiceSetting(const char* name, const std::string& value);
    [[noreturn]] void Raise() const;

    std::string m_path;
    sqlite3* m_db = nullptr;
};

// 1 once a LoadSettings has found the settings file (the program state shows it as
// AppState.databaseAvailable).
std::atomic<int32_t>& SettingsDatabaseAvailable();

// The program's data module; set by the program at start-up.
extern TDataModule1* DataModule1;
