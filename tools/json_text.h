// A JSON string literal for UTF-8 text, shared by the tools that print JSON: the bytes that
// are not UTF-8 shown as \xNN (base/visible_text.h), then JSON's own escaping.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/visible_text.h"

inline std::string JsonString(const std::string& utf8)
{
    return nlohmann::json(ValidUtf8(utf8)).dump();
}
