// What every fuzz target shares: the check of an invariant, and a reader that takes the
// fuzzer's bytes apart as the target's script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A broken invariant ends the run as a crash would, so that libFuzzer keeps the input and the
// replay fails.
#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "broken invariant at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_rest(reinterpret_cast<const char*>(data), size) {}

    bool Empty() const { return m_rest.empty(); }
    size_t Left() const { return m_rest.size(); }

    // The next byte; 0 once the input is used up.
    uint8_t Byte()
    {
        if (m_rest.empty())
            return 0;
        const auto b = static_cast<uint8_t>(m_rest[0]);
        m_rest.remove_prefix(1);
        return b;
    }

    uint32_t Number(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | Byte();
        return v;
    }

    // At most n bytes.
    std::string Bytes(size_t n)
    {
        const std::string_view taken = m_rest.substr(0, n);
        m_rest.remove_prefix(taken.size());
        return std::string(taken);
    }

    // The bytes up to the next separator (dropped), or all that is left.
    std::string Until(char separator)
    {
        const size_t at = m_rest.find(separator);
        const std::string_view taken = m_rest.substr(0, at);
        m_rest.remove_prefix(at == std::string_view::npos ? m_rest.size() : at + 1);
        return std::string(taken);
    }

private:
    std::string_view m_rest;
};
