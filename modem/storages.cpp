// The message storages as this modem takes them: what its AT+CPMS offers and accepts
// (learned from its refusals and its "=?" answer), the selection a pass sends, and the storage
// the modem confirmed selected, forgotten at every sign of a restart.
#include <algorithm>
#include <string>
#include <vector>

#include "modem/answer_fields.h"
#include "modem/final_result.h"
#include "modem/message_places.h"
#include "modem/modem.h"

const CManageMMS::Storage& CManageMMS::StorageNamed(std::string_view name)
{
    for (const Storage* storage : {&kSimStorage, &kPhoneStorage, &kModemStorage, &kReportStorage})
        if (name == storage->name)
            return *storage;
    return kSimStorage;
}

void CManageMMS::LearnStorages()
{
    if (m_storages.asked)
        return;
    m_storages.asked = true;
    // +CPMS: (<mem1>s),(<mem2>s),(<mem3>s): a modem that takes fewer places lists fewer.
    char buffer[512];
    const int count = SingleRead(m_port, "AT+CPMS=?\r\n", buffer, sizeof buffer, &m_notes);
    if (!FinalResultOf(buffer, count).Ok())
        return;
    const std::optional<SupportedValues> first = SupportedIn(buffer, count, "+CPMS", 0);
    if (!first || first->Strings().empty())
        return;
    int places = 1;
    while (places < 3 && SupportedIn(buffer, count, "+CPMS", places))
        ++places;
    m_storages.offered.assign(buffer, static_cast<size_t>(count));
    m_storages.places = places;
}

bool CManageMMS::Offers(int place, std::string_view storage) const
{
    const std::string& offered = m_storages.offered;
    return offered.empty()
           || Supports(offered.data(), static_cast<int>(offered.size()), "+CPMS", place, storage);
}

std::string CManageMMS::SelectionOf(std::string_view storage, bool full) const
{
    if (!Offers(0, storage))
        return {};
    // Where the modem names none of the storages wanted in a place, the first it offers there.
    auto choose = [this](int place, std::initializer_list<std::string_view> wanted) -> std::string {
        for (std::string_view name : wanted)
            if (Offers(place, name))
                return std::string(name);
        const std::string& offered = m_storages.offered;
        const std::optional<SupportedValues> values =
            SupportedIn(offered.data(), static_cast<int>(offered.size()), "+CPMS", place);
        const std::vector<std::string_view> names = values ? values->Strings() : std::vector<std::string_view>{};
        return names.empty() ? std::string() : std::string(names.front());
    };
    std::string command = "AT+CPMS=\"" + std::string(storage) + "\"";
    const int places = full ? std::min(m_storages.places, 3) : 1;
    // Written where it is read; new messages to the SIM (or the modem's storage that holds it).
    const std::string written = places >= 2 ? choose(1, {storage, "SM"}) : std::string();
    const std::string received = places >= 3 ? choose(2, {"SM", "MT"}) : std::string();
    if (!written.empty()) {
        command += ",\"" + written + "\"";
        if (!received.empty())
            command += ",\"" + received + "\"";
    }
    return command + "\r\n";
}

int CManageMMS::SelectStorage(const Storage& storage, bool listing, char* buffer, bool afterSilence)
{
    const std::string_view name(storage.name);
    const auto& firstOnly = m_storages.firstOnly;
    const bool full = listing ? std::find(firstOnly.begin(), firstOnly.end(), name) == firstOnly.end()
                              : m_storages.firstOnlyRefused;
    auto send = [&](const std::string& command) {
        const int answered = SingleRead(m_port, command.c_str(), buffer, kListingBufferSize, &m_notes);
        NoteSelection(name, buffer, answered);
        return answered;
    };
    std::string command = SelectionOf(name, full);
    if (command.empty())
        return 0;
    int count = send(command);
    const FinalResult result = FinalResultOf(buffer, count);
    if (result.Ok())
        return count;
    if (result.Refused()) {
        // What the modem takes is asked once per start.
        LearnStorages();
        const std::string learned = SelectionOf(name, full);
        if (!learned.empty() && learned != command) {
            command = learned;
            count = send(command);
            if (FinalResultOf(buffer, count).Ok())
                return count;
        }
    }
    // The other form, remembered when the modem takes it.
    const std::string other = SelectionOf(name, !full);
    if (other.empty() || other == command || (count <= 0 && !afterSilence))
        return count;
    count = send(other);
    if (FinalResultOf(buffer, count).Ok()) {
        if (full)
            m_storages.firstOnly.emplace_back(name);
        else
            m_storages.firstOnlyRefused = true;
    }
    return count;
}

const CManageMMS::Storage& CManageMMS::SimPassStorage() const
{
    return !Offers(0, "SM") && Offers(0, "MT") ? kModemStorage : kSimStorage;
}


bool CManageMMS::KnownSelected(std::string_view name) const
{
    return !m_selected.empty() && m_selected == name && !m_notes.boot && !(m_notes.echoed && !m_echoStays);
}

void CManageMMS::NoteSelection(std::string_view name, const char* answer, int count)
{
    if (StorageSelected(answer, count, name))
        m_selected.assign(name);
    else
        m_selected.clear();
}

bool CManageMMS::StorageMayBeLost()
{
    if (m_notes.echoed && !m_echoStays) {
        m_selected.clear();
        return true;
    }
    if (!m_notes.boot)
        return false;
    // Some sticks repeat their boot line while they run; they keep what the start set.
    const bool kept = SettingsKept();
    return !kept;
}
