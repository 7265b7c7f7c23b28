#include "kavosmsd/systemd_notify.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "base/visible_text.h"

#ifdef KAVO_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

void NotifySystemd(const std::string& state)
{
#ifdef KAVO_HAVE_SYSTEMD
    // One field per note: systemd takes each line of a note as a field of its own, so a
    // line feed in a status text must not start one ("STOPPING=1").
    sd_notify(0, VisibleText(state).c_str());
#else
    (void)state;
#endif
}

std::chrono::milliseconds WatchdogTime()
{
#ifdef KAVO_HAVE_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
#endif
    return std::chrono::milliseconds(0);
}

bool StreamGoesToJournal(int fd)
{
    // "DEVICE:INODE" of the stream systemd connected to the journal.
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (!stream || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st {};
    // Both numbers must match, since an inode number is unique only within its device.
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device
        && static_cast<unsigned long long>(st.st_ino) == inode;
}
