// MD5 digest text and the check of one card frame: the payload followed by the first 4 bytes
// of the payload's MD5 digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The MD5 digest (RFC 1321) of length bytes as 32 lower-case hexadecimal digits, in digest
// order; empty when the crypto library cannot make it (no frame passes then).
std::string Md5DigestText(const void* data, size_t length);

// Whether the count bytes of one read form a good card frame: a payload of at most 256 bytes
// and then the first 4 bytes of its MD5 digest. Reads of fewer than 4 or more than 260 bytes
// are rejected.
bool CheckCardFrame(const uint8_t* bytes, int count);
