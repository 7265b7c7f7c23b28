// A stand-in for systemd's notification socket, shared by the tests that run kavosmsd as
// its unit would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Stands in for systemd's notification socket (NOTIFY_SOCKET): a datagram socket whose
// messages are kept with the moment they came.
class NotifySocket {
public:
    using Clock = std::chrono::steady_clock;
    struct Message {
        Clock::time_point at;
        std::string text;
    };

    explicit NotifySocket(const std::string& path) : m_path(path)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        timeval wake {0, 100000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
        m_thread = std::thread([this] {
            char buf[4096];
            while (!m_stop) {
                const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
                if (n <= 0)
                    continue;
                std::lock_guard<std::mutex> guard(m_lock);
                m_messages.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
                m_changed.notify_all();
            }
        });
    }
    ~NotifySocket()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
        unlink(m_path.c_str());
    }

    // When a message that begins with text came after since, if one does within limit.
    std::optional<Clock::time_point> WaitFor(const std::string& text, std::chrono::seconds limit,
                                             Clock::time_point since = {})
    {
        std::unique_lock<std::mutex> guard(m_lock);
        std::optional<Clock::time_point> at;
        m_changed.wait_for(guard, limit, [&] {
            for (const Message& m : m_messages)
                if (m.at > since && m.text.rfind(text, 0) == 0) {
                    at = m.at;
                    return true;
                }
            return false;
        });
        return at;
    }
    // The longest time between two messages equal to text (or between from and the first),
    // up to the last.
    Clock::duration LongestGap(const std::string& text, Clock::time_point from)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Clock::duration longest {};
        Clock::time_point last = from;
        for (const Message& m : m_messages)
            if (m.at >= from && m.text == text) {
                longest = std::max(longest, m.at - last);
                last = m.at;
            }
        return longest;
    }
    int Count(const std::string& text, Clock::time_point from, Clock::time_point to)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int n = 0;
        for (const Message& m : m_messages)
            n += m.at >= from && m.at < to && m.text == text;
        return n;
    }

    // The texts of every message so far, in order.
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> texts;
        for (const Message& m : m_messages)
            texts.push_back(m.text);
        return texts;
    }

private:
    std::string m_path;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
    std::thread m_thread;
};
