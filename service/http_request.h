// One HTTP exchange with the service's web server: a GET of an object path, or a POST of
// text form fields as multipart/form-data. Texts are byte strings (GBK); nothing here
// converts or encodes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// What a request needs beside the service's address. caFile: the PEM file whose
// certificates alone verify an HTTPS server (empty: the system's store). signingSecret:
// when not empty, every request carries X-Kavo-Timestamp and X-Kavo-Signature, "sha256="
// and the lower-case hex of HMAC-SHA256(secret, timestamp "\n" method "\n" target "\n" body),
// the target being the path and query as sent. Never shown or logged.
struct ServiceSecurity {
    std::string caFile;
    std::string signingSecret;
};

// Whether the service's address is given as a URL ("https://host[:port][/path/]"), whose
// scheme and port then hold; else it is a host name that is reached by HTTP on the stored port.
bool IsServiceUrl(const std::string& address);
// Whether the address is one that a request can go to: a host name, or a URL of http or
// https with a host and no user, query or fragment.
bool IsUsableServiceAddress(const std::string& address);

// The signature of one request, as a service checks it: "sha256=" and the lower-case hex of
// HMAC-SHA256(secret, timestamp + "\n" + method + "\n" + target + "\n" + body).
std::string RequestSignature(const std::string& secret, const std::string& timestamp, const std::string& method,
                             const std::string& target, const std::string& body);

class CHttpRequest {
public:
    CHttpRequest() = default;

    void SetSecurity(const ServiceSecurity& security) { m_security = security; }

    // m_strObject = path (relative to the server's root, with an optional query).
    void SetObject(const std::string& path);
    void ClearFields();
    // A name that is already present keeps its first value.
    void AddField(const std::string& name, const std::string& value);

    // True when the server answered 2xx and the whole body was read (of a body past the
    // bound, its first bytes are kept); otherwise false and GetError names the step that
    // failed.
    bool HttpGet();
    bool HttpPost();

    std::string GetError() const { return m_strError; }
    std::string GetResponse() const { return m_strResponse; }
    // libcurl's own words on the last failure (diagnostics only, never shown as a result).
    std::string GetDetail() const { return m_strDetail; }
    // The last request was stopped before anything was sent, for a reason that only the
    // operator can mend: an address that does not pass, or an HTTPS server whose certificate
    // or handshake failed. GetError then names the host and the reason.
    bool LinkRefused() const { return m_bLinkRefused; }

    // Connect time-out and the time a transfer may stall (no byte moving) before it fails.
    // The defaults are WinINet's: 60 s and 30 s. Process-wide; tests lower them.
    static void SetTimeouts(std::chrono::milliseconds connect, std::chrono::seconds stall);
    // Bounds of one whole request, connect included, and of the answer body kept: a server
    // that trickles can hold a stop no longer than that, nor fill memory. Past the first
    // the request fails; past the second the rest of the body is read and dropped.
    // Defaults 120 s and 64 KiB. Process-wide; tests lower them.
    static void SetBounds(std::chrono::milliseconds whole, size_t maxBody);
    // Every time-out and bound back to its default.
    static void ResetTimeouts();

protected:
    std::string m_strServer;
    uint16_t m_nPort = 80;
    std::string m_strObject;
    std::string m_strError;
    std::string m_strResponse;
    std::map<std::string, std::string> m_mapFields;  // std::string orders names byte-wise
    std::string m_strBoundary;

private:
    bool Perform(bool post);
    void MakeBoundary();
    void MakeFieldPart(std::string& body, const std::string& name, const std::string& value) const;

    std::string m_strDetail;
    ServiceSecurity m_security;
    bool m_bLinkRefused = false;
};
