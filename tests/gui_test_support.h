// Shared by the window tests: capturing what the message and error boxes would show.
#pragma once

#include <vector>

#include <QString>

#include "forms/message_box.h"

// Captures the texts of both boxes ("caption|text") for one test.
class BoxCapture {
public:
    BoxCapture()
    {
        SetMessageBoxHook([this](const QString& caption, const QString& text) {
            messages.push_back(caption + "|" + text);
        });
        SetErrorBoxHook([this](const QString& caption, const QString& text) {
            errors.push_back(caption + "|" + text);
        });
    }
    ~BoxCapture()
    {
        SetMessageBoxHook(nullptr);
        SetErrorBoxHook(nullptr);
    }
    BoxCapture(const BoxCapture&) = delete;
    BoxCapture& operator=(const BoxCapture&) = delete;

    std::vector<QString> messages;
    std::vector<QString> errors;
};
