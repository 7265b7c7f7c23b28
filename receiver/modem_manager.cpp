#include "receiver/modem_manager.h"

#include <cstring>
#include <utility>

#include "base/status_sink.h"

#ifdef KAVO_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace {

constexpr char kService[] = "org.freedesktop.ModemManager1";
constexpr char kPath[] = "/org/freedesktop/ModemManager1";
constexpr char kInterface[] = "org.freedesktop.ModemManager1";
// ModemManager's answer for a uid that names none of its devices.
constexpr char kNotFound[] = "org.freedesktop.ModemManager1.Error.Core.NotFound";

} // namespace

struct CModemManagerHold::Bus {
#ifdef KAVO_HAVE_SDBUS
    sd_bus* bus = nullptr;
    ~Bus() { Close(); }
    void Close()
    {
        if (bus)
            sd_bus_flush_close_unref(bus);
        bus = nullptr;
    }
    // InhibitDevice(uid, inhibit); never starts ModemManager by bus activation.
    ModemManagerHold Call(const std::string& uid, bool inhibit, std::string& detail)
    {
        if (!bus) {
            if (const int r = sd_bus_open_system(&bus); r < 0) {
                bus = nullptr;
                detail = std::string("no system bus: ") + std::strerror(-r);
                return ModemManagerHold::Absent;
            }
        }
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus, &call, kService, kPath, kInterface, "InhibitDevice");
        if (r >= 0)
            r = sd_bus_message_append(call, "sb", uid.c_str(), inhibit ? 1 : 0);
        if (r >= 0)
            r = sd_bus_message_set_auto_start(call, 0);
        if (r < 0) {
            sd_bus_message_unref(call);
            detail = std::strerror(-r);
            return ModemManagerHold::Refused;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        r = sd_bus_call(bus, call, 10'000'000, &error, &reply);
        sd_bus_message_unref(call);
        sd_bus_message_unref(reply);
        ModemManagerHold answer = ModemManagerHold::Held;
        if (r < 0) {
            if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN)
                || sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
                answer = ModemManagerHold::Absent;
            else if (sd_bus_error_has_name(&error, kNotFound))
                answer = ModemManagerHold::NotManaged;
            else
                answer = ModemManagerHold::Refused;
            detail = sd_bus_error_is_set(&error) ? std::string(error.name) + ": " + (error.message ? error.message : "")
                                                 : std::string(std::strerror(-r));
        }
        sd_bus_error_free(&error);
        return answer;
    }
#else
    void Close() {}
    ModemManagerHold Call(const std::string&, bool, std::string& detail)
    {
        detail = "built without sd-bus";
        return ModemManagerHold::Absent;
    }
#endif
};

CModemManagerHold::CModemManagerHold() : m_bus(std::make_unique<Bus>())
{
}

CModemManagerHold::CModemManagerHold(PortScanRoots roots) : m_roots(std::move(roots)), m_bus(std::make_unique<Bus>())
{
}

CModemManagerHold::~CModemManagerHold()
{
    Release();
}

PortScanRoots& CModemManagerHold::ReceiverRoots()
{
    static PortScanRoots roots;
    return roots;
}

CModemManagerHold& CModemManagerHold::Shared()
{
    // Never destroyed: a worker may still let go while the process ends.
    static CModemManagerHold& hold = *new CModemManagerHold;
    return hold;
}

std::string CModemManagerHold::HeldUid()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}

std::string CModemManagerHold::Detail()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_detail;
}

ModemManagerHold CModemManagerHold::Keep(const std::string& port)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const std::optional<ScannedUsbDevice> device = UsbDeviceOfPort(port, m_roots ? *m_roots : ReceiverRoots());
    // Unplugged for a moment: what is held stays held until the device is back elsewhere.
    if (!device)
        return m_held.empty() ? ModemManagerHold::NotUsb : ModemManagerHold::Held;
    const std::string& uid = device->sysPath;
    if (uid == m_held)
        return ModemManagerHold::Held;
    if (uid == m_asked)
        return m_answer;
    if (!m_held.empty()) {
        std::string ignored;
        (void)m_bus->Call(m_held, false, ignored);
        LogLine(modem_manager_text::kReleased + m_held);
        m_held.clear();
    }
    m_detail.clear();
    m_asked = uid;
    m_answer = m_bus->Call(uid, true, m_detail);
    if (m_answer == ModemManagerHold::Held) {
        m_held = uid;
        LogLine(modem_manager_text::kInhibited + uid);
    } else if (m_answer == ModemManagerHold::Refused) {
        LogLine(modem_manager_text::kRefused + m_detail);
    }
    return m_answer;
}

void CModemManagerHold::Release()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_held.empty()) {
        std::string ignored;
        (void)m_bus->Call(m_held, false, ignored);
        LogLine(modem_manager_text::kReleased + m_held);
    }
    m_held.clear();
    m_asked.clear();
    m_answer = ModemManagerHold::NotUsb;
    // Closing the connection ends any inhibition ModemManager still keeps for us.
    m_bus->Close();
}
