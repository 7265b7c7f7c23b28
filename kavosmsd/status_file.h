// The daemon's status file, kept current from its health notes (receiver/health.h).
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "receiver/health.h"

// Keeps the status file at path current from health: a thread writes it on every change
// and otherwise looks every 2 s (the journal changes without a note). Stop (and the
// destructor) ends the thread and writes the last state.
class CStatusFileWriter {
public:
    CStatusFileWriter(CHealth& health, std::string path);
    ~CStatusFileWriter();
    CStatusFileWriter(const CStatusFileWriter&) = delete;
    CStatusFileWriter& operator=(const CStatusFileWriter&) = delete;

    void Stop();
    const std::string& Path() const { return m_path; }

private:
    void Run();
    void WriteIfChanged();

    CHealth& m_health;
    std::string m_path;
    std::string m_written;
    bool m_told = false;
    std::mutex m_stopLock;
    bool m_stop = false;
    std::thread m_thread;
};

// The file written whole (temporary file in the same folder, synced, renamed over), mode
// 0640. 0 or the errno of the failed step.
int WriteStatusFile(const std::string& path, const std::string& text);
