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

class CSmsAuth : public CProxyBase {
public:
    // The port is cut to its low 16 bits.
    CSmsAuth(const std::string& server, unsigned int port);

    bool CheckUser(const std::string& user, const std::string& pwd);
    bool SubmitSms(const std::string& user, const std::string& mobile, const std::string& content);
};
