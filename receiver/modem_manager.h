// Asks ModemManager to keep off the modem's USB device while the receiver uses its port: its
// InhibitDevice call on the system bus, which holds for as long as our bus connection lives.
// Where ModemManager is absent or refuses, nothing changes: the port scan's advice and the
// udev rule (ID_MM_DEVICE_IGNORE) keep it off as before.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "modem/port_scan.h"

namespace modem_manager_text {
// Log lines; the device's sysfs path, or the refusal, follows.
inline constexpr char kInhibited[] = "已请ModemManager暂停管理短信猫设备: ";
inline constexpr char kReleased[] = "已请ModemManager恢复管理短信猫设备: ";
inline constexpr char kRefused[] = "ModemManager不肯暂停管理短信猫设备（可用udev规则让它不碰短信猫）: ";
} // namespace modem_manager_text

enum class ModemManagerHold {
    Held,        // ModemManager keeps off the device
    NotUsb,      // the port has no USB device behind it (or is gone): nothing to ask
    Absent,      // no ModemManager on the system bus, or no system bus
    NotManaged,  // ModemManager does not know the device (a udev rule keeps it off already)
    Refused,     // it answered with an error (not allowed, another holds it); see Detail()
};

class CModemManagerHold {
public:
    // The receivers' roots (ReceiverRoots(), as they are at each Keep), or roots of its own.
    CModemManagerHold();
    explicit CModemManagerHold(PortScanRoots roots);
    ~CModemManagerHold();
    CModemManagerHold(const CModemManagerHold&) = delete;
    CModemManagerHold& operator=(const CModemManagerHold&) = delete;

    // The USB device behind port held off ModemManager, said in the log once. Cheap when that
    // device is the one already held or already asked about: a replugged modem on another
    // USB port is asked about again, and the earlier device is let go.
    ModemManagerHold Keep(const std::string& port);
    // Lets go of the held device (said), and of the bus connection.
    void Release();

    std::string HeldUid();
    std::string Detail();

    // Where the receivers look up a port's USB device; tests point it at a fixture folder.
    static PortScanRoots& ReceiverRoots();
    // The receiving client's one hold, kept from the starter's first look at the port to the
    // end of the receiver: both threads use it, one call at a time.
    static CModemManagerHold& Shared();

private:
    struct Bus;
    std::mutex m_lock;  // one call at a time, whichever thread makes it
    std::optional<PortScanRoots> m_roots;
    std::unique_ptr<Bus> m_bus;
    std::string m_held;       // the uid (sysfs path) of the held device
    std::string m_asked;      // the uid last asked about, with its answer
    ModemManagerHold m_answer = ModemManagerHold::NotUsb;
    std::string m_detail;
};
