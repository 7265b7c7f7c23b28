/*
 * Sends two requests to the service, a POSTed login check and a GET that forwards one message, and
 * turns each answer into a bool with an outcome text. CSmsAuth puts together the form fields or
 * the query string and hands over to CProxyBase, which runs the transfer through CHttpRequest and
 * judges the body. The text belongs to the object and the next operation replaces it, so read
 * GetResult before starting another.
 */
#include "service/sms_auth.h"

#include <curl/curl.h>

#include <algorithm>
#include <string_view>

#include "service/service_texts.h"

namespace {

using namespace service_text;

// lower must be a lower-case ASCII letter: for 'o' the second test compares with 'o' - 'a' + 'A',
// which is 'O'. No locale takes part.
bool IsAsciiLetter(char c, char lower)
{
    return c == lower || c == lower - 'a' + 'A';
}

// Percent-encoding of a query value: every byte but the unreserved ones becomes %XX.
bool AppendQueryValue(std::string& path, const std::string& value)
{
    // libcurl takes a length of 0 as a request to measure the text itself, so an empty value is
    // settled here and the parameter stays as "user=".
    if (value.empty())
        return true;
    // libcurl ignores the handle here; the length makes zero bytes travel as %00.
    char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    if (!escaped)
        return false;
    path += escaped;
    curl_free(escaped);
    return true;
}

} // namespace

CProxyBase::CProxyBase(const std::string& server, uint16_t port)
{
    m_strServer = server;
    m_nPort = port;
}

bool CProxyBase::PostAndCheck()
{
    m_strResult.clear();
    m_bRefusal = false;
    if (!HttpPost()) {
        m_strResult = GetError();
        return false;
    }
    const std::string body = GetResponse();
    if (body.empty()) {
        m_strResult = kEmptyAnswer;
        return false;
    }
    // Lines end at each line feed; a carriage return before it stays in the line.
    std::string_view rest(body);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty())
            continue;
        // Two letters decide, in either case: "OK", "ok:1" and "Okay" are all accepted. In "\nok
        // 1\n" the empty first line is skipped and "ok 1" is judged.
        if (line.size() >= 2 && IsAsciiLetter(line[0], 'o') && IsAsciiLetter(line[1], 'k')) {
            m_strResult = kAccepted;
            return true;
        }
        // The service's own words for a refusal.
        m_strResult = line;
        // The cast matters for GBK text: where char is signed, bytes from 0x80 up are negative and
        // would count as blank. A line of just "\r" (0x0D) is no refusal.
        m_bRefusal = std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20; });
        return false;
    }
    // Reached when the body held nothing but line feeds; m_strResult is then still empty.
    return false;
}

bool CProxyBase::GetAndCheck(const std::string& path)
{
    m_strResult.clear();
    m_bRefusal = false;
    SetObject(path);
    if (!HttpGet()) {
        m_strResult = GetError();
        return false;
    }
    if (GetResponse().empty()) {
        m_strResult = kEmptyAnswer;
        return false;
    }
    return true;
}

CSmsAuth::CSmsAuth(const std::string& server, unsigned int port, const ServiceSecurity& security)
    : CProxyBase(server, static_cast<uint16_t>(port))
{
    SetSecurity(security);
}

bool CSmsAuth::CheckUser(const std::string& user, const std::string& pwd)
{
    ClearFields();
    SetObject("user.do");
    AddField("operateType", "check");
    AddField("user", user);
    AddField("pwd", pwd);
    return PostAndCheck();
}

bool CSmsAuth::SubmitSms(const std::string& user, const std::string& mobile, const std::string& content)
{
    return Submit(user, mobile, content, nullptr);
}

bool CSmsAuth::SubmitSms(const std::string& user, const std::string& mobile, const std::string& content,
                         const SmsExtraFields& extra)
{
    return Submit(user, mobile, content, &extra);
}

bool CSmsAuth::Submit(const std::string& user, const std::string& mobile, const std::string& content,
                      const SmsExtraFields* extra)
{
    // The password never travels with a forward.
    std::string path = "smsrecv.do?operateType=recv&user=";
    // A value cannot break out of its parameter: "a b&c" travels as "a%20b%26c". After one failure
    // the && skips the remaining encodings, and the half-built path is dropped below.
    bool encoded = AppendQueryValue(path, user);
    path += "&mobile=";
    encoded = encoded && AppendQueryValue(path, mobile);
    path += "&content=";
    encoded = encoded && AppendQueryValue(path, content);
    if (extra) {
        path += "&id=";
        encoded = encoded && AppendQueryValue(path, extra->id);
        path += "&sent=";
        encoded = encoded && AppendQueryValue(path, extra->sent);
        path += "&modem=";
        encoded = encoded && AppendQueryValue(path, extra->modem);
    }
    if (!encoded) {
        m_strResult = kRequestFailed;
        return false;
    }
    return GetAndCheck(path);
}
