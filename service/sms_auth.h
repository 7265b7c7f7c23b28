// The service's two operations: the login check and the forwarding of one received message.
#pragma once

#include <string>

#include "service/http_request.h"

// Judges the service's answers and keeps the outcome text of the last operation.
class CProxyBase : public CHttpRequest {
public:
    CProxyBase(const std::string& server, uint16_t port);

    // POST of the form fields; the answer's first non-empty line must begin with "OK".
    bool PostAndCheck();
    // GET of the path; any non-empty answer counts.
    bool GetAndCheck(const std::string& path);

    std::string GetResult() const { return m_strResult; }
    // True when the last operation ended on the service's own refusal: a line of its answer
    // with some text in it, not the acceptance. An empty or blank answer is a broken one,
    // like a failed transfer, and says nothing about the account.
    bool IsRefusal() const { return m_bRefusal; }

protected:
    std::string m_strResult;
    bool m_bRefusal = false;
};

// What a forward may carry beyond sender and text when the operator asks for it: the
// message's id (the same for one message however often it goes), when it was sent (the
// service-centre time stamp, ISO 8601) and the modem that received it. GBK texts.
struct SmsExtraFields {
    std::string id;
    std::string sent;
    std::string modem;
};

class CSmsAuth : public CProxyBase {
public:
    // The port is cut to its low 16 bits. server is a host name (HTTP on port) or a URL
    // (IsServiceUrl) with its own scheme and port.
    CSmsAuth(const std::string& server, unsigned int port, const ServiceSecurity& security = {});

    bool CheckUser(const std::string& user, const std::string& pwd);
    bool SubmitSms(const std::string& user, const std::string& mobile, const std::string& content);
    // The same request with id, sent and modem after the other parameters.
    bool SubmitSms(const std::string& user, const std::string& mobile, const std::string& content,
                   const SmsExtraFields& extra);

private:
    bool Submit(const std::string& user, const std::string& mobile, const std::string& content,
                const SmsExtraFields* extra);
};
