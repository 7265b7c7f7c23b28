// Per-user protection of the remembered password, the SIM's PIN and the signing secret:
// AES-256-GCM under a key that only this user can read ($XDG_CONFIG_HOME/kavo/user.key, else
// ~/.config/kavo/user.key; 32 random bytes, mode 0600, made on first use). It keeps a copied
// settings database closed; the same user, root, or a copy that has the key too opens it.
#pragma once

#include <string>

// Prefix of a protected value in the settings: "enc2:" is sealed with the name of the field
// that holds it as associated data, so that it opens in that field only; "enc1:" (older
// versions, no associated data) still opens anywhere. A value without either is plain text.
inline constexpr const char* kProtectedPrefix = "enc2:";
inline constexpr const char* kOldProtectedPrefix = "enc1:";

// The fields that hold protected values, as their sealing names them.
inline constexpr const char* kPasswordField = "S_User.pwd";
inline constexpr const char* kSimPinField = "S_User.simpin";
inline constexpr const char* kSigningSecretField = "S_Service.signsecret";

// Where this user's key lies (from the environment at the time of the call).
std::string UserKeyPath();

// "enc2:" + base64(nonce ‖ ciphertext ‖ tag), for the field named. Makes the key when there
// is none yet. Throws std::runtime_error when the key cannot be read or made.
std::string ProtectPassword(const std::string& plain, const std::string& field = kPasswordField);

// A value without a prefix is returned unchanged. A protected value that cannot be
// decrypted (another user's key, no key, damaged text, sealed for another field) reads as
// empty.
std::string UnprotectPassword(const std::string& stored);
// The same, telling whether stored could be read: false (and plain empty) for a protected
// value that this user's key cannot open in that field.
bool UnprotectPassword(const std::string& stored, std::string& plain, const std::string& field = kPasswordField);
