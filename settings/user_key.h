// Per-user protection of the remembered password: AES-256-GCM under a key that only this
// user can read ($XDG_CONFIG_HOME/kavo/user.key, else ~/.config/kavo/user.key; 32 random
// bytes, mode 0600, made on first use).
#pragma once

#include <string>

// Prefix of a protected value in the settings row; a value without it is plain text.
inline constexpr const char* kProtectedPrefix = "enc1:";

// Where this user's key lies (from the environment at the time of the call).
std::string UserKeyPath();

// "enc1:" + base64(nonce ‖ ciphertext ‖ tag). Makes the key when there is none yet.
// Throws std::runtime_error when the key cannot be read or made.
std::string ProtectPassword(const std::string& plain);

// A value without the prefix is returned unchanged. A protected value that cannot be
// decrypted (another user's key, no key, damaged text) reads as empty.
std::string UnprotectPassword(const std::string& stored);
// The same, telling whether stored could be read: false (and plain empty) for a protected
// value that this user's key cannot open.
bool UnprotectPassword(const std::string& stored, std::string& plain);
