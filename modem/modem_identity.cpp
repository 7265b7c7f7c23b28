// Who the modem and its SIM are, asked after a start: one short query each.
#include "modem/modem.h"

#include <string>

ModemIdentity CManageMMS::ReadIdentity()
{
    ModemIdentity identity;
    identity.imsi = m_imsi;
    struct Query {
        const char* command;
        std::string ModemIdentity::*field;
        std::string (*parse)(const char*, int);
    };
    static constexpr Query kQueries[] = {
        {"AT+CGMI\r\n", &ModemIdentity::manufacturer, InfoTextIn},
        {"AT+CGMM\r\n", &ModemIdentity::model, InfoTextIn},
        {"AT+CGMR\r\n", &ModemIdentity::firmware, InfoTextIn},
        {"AT+CGSN\r\n", &ModemIdentity::imei, ImeiIn},
        {"AT+COPS?\r\n", &ModemIdentity::operatorName, OperatorIn},
        // The standard form first, then the makers' (Huawei, Quectel, Sierra, SIMCom).
        {"AT+CCID\r\n", &ModemIdentity::iccid, IccidIn},
        {"AT^ICCID?\r\n", &ModemIdentity::iccid, IccidIn},
        {"AT+QCCID\r\n", &ModemIdentity::iccid, IccidIn},
        {"AT+ICCID\r\n", &ModemIdentity::iccid, IccidIn},
        {"AT+CICCID\r\n", &ModemIdentity::iccid, IccidIn},
    };
    for (const Query& query : kQueries) {
        std::string& field = identity.*query.field;
        if (!field.empty())
            continue;
        char answer[128];
        // Each wait ends with its answer; a modem that says nothing gets no further question.
        const int count = NoteAnswer(answer, ShortExchange(m_port, query.command, 0, answer, &m_notes));
        if (count <= 0)
            break;
        field = query.parse(answer, count);
    }
    return identity;
}

std::string CManageMMS::ReadImei()
{
    char answer[128];
    const int count = ShortExchange(m_port, "AT+CGSN\r\n", 0, answer, &m_notes);
    return count > 0 ? ImeiIn(answer, count) : std::string();
}

