// Shared by the tests that run the receiver's threads against the simulated modem and the
// stub service.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modem/codepage.h"
#include "tests/fixtures/http_stub.h"

// Polls pred every 10 ms until it holds (true) or timeout has passed (false).
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Each message's text as it reached the service, in order.
inline std::vector<std::string> ForwardedTexts(const kavo::test::HttpStub& stub)
{
    std::vector<std::string> texts;
    for (const kavo::test::StubRequest& req : stub.Requests())
        texts.push_back(GbkToUtf8(req.Param("content")));
    return texts;
}
