// The modem object: the exchanges it reads through, the signs of a restart, the probe and the
// reset, and (port test tool) sending one message. The start, the SIM lock, the storages, the
// stored pass, pushed messages and identity have units of their own.
#include "modem/modem.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "modem/answer_fields.h"
#include "modem/final_result.h"

namespace {

constexpr int kProbeFailed = kPortTestBuild ? 1 : -1;

}  // namespace

int CManageMMS::ReadAnswer(void* buffer, int maxCount)
{
    return NoteAnswer(buffer, CollectAnswer(m_port, static_cast<char*>(buffer), maxCount, ReadSpanMs(&m_notes), &m_notes));
}

bool CManageMMS::RestartNoticed()
{
    const bool echoed = m_notes.echoed && !m_echoStays;
    const bool boot = m_notes.boot;
    m_notes.boot = m_notes.echoed = false;
    if (echoed) {
        m_selected.clear();
        return true;
    }
    if (!boot)
        return false;
    const bool kept = SettingsKept();
    return !kept;
}

bool CManageMMS::SettingsKept()
{
    // A boot line, whatever the settings say: the storage is selected again before a read.
    m_selected.clear();
    struct Query {
        const char* command;
        std::string_view name;
        int skip;  // fields before the one asked
        bool (*kept)(int value);
    };
    static constexpr Query kQueries[] = {
        {"AT+CMGF?\r\n", "+CMGF", 0, [](int mode) { return mode == 0; }},  // PDU mode
        {"AT+CNMI?\r\n", "+CNMI", 1, [](int mt) { return mt > 0; }},     // indications on
    };
    for (const Query& query : kQueries) {
        char answer[128];
        const int count = ShortExchange(m_port, query.command, 0, answer, &m_notes);
        if (!FinalResultOf(answer, count).Ok() || (AnswerEchoes(answer, count, query.command) && !m_echoStays))
            return false;
        std::optional<AnswerFields> fields = FieldsIn(answer, count, query.name);
        const std::optional<int> value = fields && fields->Skip(query.skip) ? fields->Number() : std::nullopt;
        if (!query.kept(value.value_or(-1)))
            return false;
    }
    // What the queries heard is no news of a restart: the modem has its settings.
    m_notes.boot = false;
    return true;
}

bool CManageMMS::NewMessageAnnounced()
{
    const bool announced = m_notes.newMessage;
    m_notes.newMessage = false;
    return announced;
}

int CManageMMS::CheckModem()
{
    for (int attempt = 0; attempt < 3 && (attempt == 0 || !StopRequested()); ++attempt) {
        char answer[128];
        const int count = ShortExchange(m_port, "ATE\r\n", 500, answer, &m_notes);
        if (FinalResultOf(answer, count).Ok())
            return 0;
        NoteFailure("ATE\r\n", answer, count);
    }
    return kProbeFailed;
}

int CManageMMS::ResetModem()
{
    m_selected.clear();
    char answer[128];
    int count = ShortExchange(m_port, "ATZ\r\n", 500, answer, &m_notes);
    if (count <= 0)
        return -1;
    return FinalResultOf(answer, count).Ok() ? 0 : 1;
}

uint8_t CManageMMS::SendSms(const PduFields& fields)
{
    // Room for the PDU text and its Ctrl-Z, CR, LF.
    char pdu[512 + 3];
    int hexCount = m_sms.EncodePdu(fields, pdu, 512);
    if (hexCount <= 0)
        return 0;

    // The length that AT+CMGS wants leaves out the service-centre address.
    uint8_t scLength = 0;
    m_sms.HexToOctets(pdu, &scLength, 2);
    int length = hexCount / 2 - (scLength + 1);
    std::memcpy(pdu + hexCount, "\x1a\r\n", 3);

    char command[32];
    std::snprintf(command, sizeof command, "AT+CMGS=%d\r", length);
    SendCommand(m_port, command, &m_notes);

    char answer[128];
    std::memset(answer, 0, sizeof answer);
    int count = CollectAnswer(m_port, answer, sizeof answer, ReadSpanMs(&m_notes), &m_notes);
    // The prompt must be the whole answer: an echo or an error means no PDU goes out.
    if (count != 4 || std::memcmp(answer, "\r\n> ", 4) != 0)
        return 0;

    m_port.Write(pdu, hexCount + 3);

    // The network takes its time: five reads' span.
    std::memset(answer, 0, sizeof answer);
    count = CollectAnswer(m_port, answer, sizeof answer, 4 * kReadSpanMs + ReadSpanMs(&m_notes), &m_notes);
    if (count <= 0)
        return 0;
    return FinalResultOf(answer, count).Refused() ? 0 : 1;
}

