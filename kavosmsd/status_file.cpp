#include "kavosmsd/status_file.h"

#include <cstring>
#include <utility>

#include "base/status_sink.h"
#include "settings/safe_file.h"

namespace {

// The journal changes without a note.
constexpr std::chrono::seconds kLookEvery{2};

} // namespace

int WriteStatusFile(const std::string& path, const std::string& text)
{
    // The daemon's group (monitoring) may read it, nobody else.
    return PlaceFile(path, text, 0640, PlaceMode::Replace);
}

CStatusFileWriter::CStatusFileWriter(CHealth& health, std::string path)
    : m_health(health), m_path(std::move(path))
{
    WriteIfChanged();
    m_thread = std::thread([this] { Run(); });
}

CStatusFileWriter::~CStatusFileWriter()
{
    Stop();
}

void CStatusFileWriter::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        m_stop = true;
    }
    m_health.Wake();
    if (m_thread.joinable())
        m_thread.join();
    WriteIfChanged();
}

void CStatusFileWriter::Run()
{
    uint64_t seen = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_stopLock);
            if (m_stop)
                return;
        }
        seen = m_health.WaitForChange(seen, kLookEvery);
        WriteIfChanged();
    }
}

void CStatusFileWriter::WriteIfChanged()
{
    const std::string text = FormatStatusFile(m_health.Snapshot());
    if (text == m_written)
        return;
    if (int err = WriteStatusFile(m_path, text)) {
        // Said once: monitoring then finds no file or an old one, and says so itself.
        if (!m_told)
            LogLine("状态文件无法写入: " + m_path + ": " + std::strerror(err));
        m_told = true;
        return;
    }
    m_written = text;
}
