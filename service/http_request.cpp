#include "service/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "service/service_texts.h"

namespace {

using namespace service_text;

constexpr long kDefaultConnectMs = 60000;
constexpr long kDefaultStallSeconds = 30;
constexpr long kDefaultWholeMs = 120000;
constexpr size_t kDefaultMaxBody = 64 * 1024;
std::atomic<long> g_connectMs{kDefaultConnectMs};
std::atomic<long> g_stallSeconds{kDefaultStallSeconds};
std::atomic<long> g_wholeMs{kDefaultWholeMs};
std::atomic<size_t> g_maxBody{kDefaultMaxBody};

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Move-only owners: every handle of an exchange is gone when the call returns, on every path.
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Bytes that never belong to an address: control characters, and percent signs, which
// would be decoded in the URL made from it. Blanks and backslashes too in a URL.
bool HasForeignBytes(const std::string& text, bool url)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '%' || (url && (c == ' ' || c == '\\')))
            return true;
    return false;
}

// The address is the operator's text. It must pass libcurl's URL interface as a host name
// on its own, so that "/", "@", "#", "?", ":" or spaces in it can never move the request to
// another host, port or path; an address that does not pass fails.
bool IsHostName(const std::string& server)
{
    if (HasForeignBytes(server, false))
        return false;
    UrlHandle probe(curl_url());
    return probe && curl_url_set(probe.get(), CURLUPART_HOST, server.c_str(), 0) == CURLUE_OK;
}

std::string UrlPart(CURLU* url, CURLUPart which, unsigned int flags = 0)
{
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK)
        return {};
    std::string text = value;
    curl_free(value);
    return text;
}

bool HasUrlPart(CURLU* url, CURLUPart which)
{
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(url, which, &value, 0);
    curl_free(value);
    return rc == CURLUE_OK;
}

// Where the requests go: scheme, host and port, and the path under which the objects lie
// (ends with "/").
struct Endpoint {
    std::string scheme;
    std::string host;
    std::string port;
    std::string base = "/";
};

std::optional<Endpoint> EndpointOf(const std::string& server, uint16_t storedPort)
{
    Endpoint at;
    if (!IsServiceUrl(server)) {
        if (!IsHostName(server))
            return std::nullopt;
        at.scheme = "http";
        at.host = server;
        at.port = std::to_string(storedPort);
        return at;
    }
    if (HasForeignBytes(server, true))
        return std::nullopt;
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, server.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    at.scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    at.host = UrlPart(url.get(), CURLUPART_HOST);
    // Without a port of its own the URL means its scheme's.
    at.port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    at.base = UrlPart(url.get(), CURLUPART_PATH);
    if ((at.scheme != "http" && at.scheme != "https") || at.host.empty() || at.port.empty()
        || HasUrlPart(url.get(), CURLUPART_USER) || HasUrlPart(url.get(), CURLUPART_PASSWORD)
        || HasUrlPart(url.get(), CURLUPART_OPTIONS) || HasUrlPart(url.get(), CURLUPART_QUERY)
        || HasUrlPart(url.get(), CURLUPART_FRAGMENT))
        return std::nullopt;
    if (at.base.empty() || at.base.back() != '/')
        at.base += '/';
    return at;
}

// Bytes past ASCII (a base path such as "/短信/") as %XX, upper-case hex. libcurl would
// encode them only on the way out, and the signature must cover the target as sent.
std::string EncodeHighBytes(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

UrlHandle MakeUrl(const Endpoint& at, const std::string& object)
{
    // The object is ours: a path under the service's root with an optional query, kept as
    // given. Set as one URL, since libcurl lower-cases the hex of %XX in a path or query
    // set on its own.
    std::string text = at.scheme + "://" + at.host + ":" + at.port;
    text += EncodeHighBytes(at.base + (!object.empty() && object[0] == '/' ? object.substr(1) : object));

    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
        return nullptr;

    // What the URL names must be exactly the typed host and the port.
    if (UrlPart(url.get(), CURLUPART_SCHEME) != at.scheme || UrlPart(url.get(), CURLUPART_HOST) != at.host
        || UrlPart(url.get(), CURLUPART_PORT) != at.port)
        return nullptr;
    return url;
}

// The request target as it goes on the line: path and query.
std::string TargetOf(CURLU* url)
{
    std::string target = UrlPart(url, CURLUPART_PATH);
    if (HasUrlPart(url, CURLUPART_QUERY))
        target += "?" + UrlPart(url, CURLUPART_QUERY);
    return target;
}

// What a failed TLS step means to the operator, before libcurl's own words.
std::string TlsReason(CURLcode rc, const std::string& detail, const std::string& caFile)
{
    if (rc == CURLE_SSL_CACERT_BADFILE)
        return std::string(kCaFileUnreadable) + " (" + caFile + ")";
    auto has = [&detail](const char* words) { return detail.find(words) != std::string::npos; };
    const char* gloss = nullptr;
    if (has("subject name") || has("host name") || has("Hostname mismatch") || has("IP address mismatch"))
        gloss = kWrongHost;
    else if (has("expired") || has("not yet valid"))
        gloss = kOutOfDate;
    else if (rc == CURLE_PEER_FAILED_VERIFICATION)
        gloss = kUntrusted;
    return gloss ? std::string(gloss) + " (" + detail + ")" : detail;
}

bool IsVerificationFailure(CURLcode rc)
{
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_ISSUER_ERROR
        || rc == CURLE_SSL_INVALIDCERTSTATUS || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH || rc == CURLE_SSL_CRL_BADFILE;
}

bool IsTlsFailure(CURLcode rc)
{
    return IsVerificationFailure(rc) || rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_CIPHER
        || rc == CURLE_SSL_ENGINE_NOTFOUND || rc == CURLE_SSL_ENGINE_SETFAILED || rc == CURLE_SSL_ENGINE_INITFAILED
        || rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_USE_SSL_FAILED;
}

// What arrives of one exchange. The status is kept as the text of the final status line;
// headersDone tells whether that response's header block arrived whole.
struct Exchange {
    std::string status;
    bool headersDone = false;
    std::string body;
    size_t maxBody = kDefaultMaxBody;
    size_t dropped = 0;  // body bytes past maxBody, read and not kept
};

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // "HTTP/1.1 302 Found\r\n": the status is the word after the version.
        std::string_view rest;
        if (const auto space = line.find(' '); space != std::string_view::npos) {
            rest = line.substr(space);
            rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
            rest = rest.substr(0, rest.find_first_of(" \r\n"));
        }
        try {
            ex->status.assign(rest);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        ex->headersDone = false;
    } else if (line == "\r\n" || line == "\n") {
        // A 1xx answer is followed by the real one.
        if (!ex->status.empty() && ex->status[0] != '1')
            ex->headersDone = true;
    }
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Past the bound the answer is read on and dropped: the server has answered (a forward
    // has been taken), and the answer is judged by what was kept.
    const size_t kept = std::min(n, ex->maxBody - ex->body.size());
    ex->dropped += n - kept;
    try {
        ex->body.append(data, kept);
    } catch (const std::bad_alloc&) {
        return 0;  // ends the transfer as a failed read
    }
    return n;
}

} // namespace

bool IsServiceUrl(const std::string& address)
{
    return address.find("://") != std::string::npos;
}

bool IsUsableServiceAddress(const std::string& address)
{
    const std::optional<Endpoint> at = EndpointOf(address, 80);
    return at && MakeUrl(*at, "") != nullptr;
}

std::string RequestSignature(const std::string& secret, const std::string& timestamp, const std::string& method,
                             const std::string& target, const std::string& body)
{
    const std::string message = timestamp + "\n" + method + "\n" + target + "\n" + body;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLength))
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text = "sha256=";
    for (unsigned int i = 0; i < macLength; ++i) {
        text += kHex[mac[i] >> 4];
        text += kHex[mac[i] & 0x0F];
    }
    return text;
}

void CHttpRequest::SetTimeouts(std::chrono::milliseconds connect, std::chrono::seconds stall)
{
    g_connectMs.store(static_cast<long>(connect.count()));
    g_stallSeconds.store(static_cast<long>(stall.count()));
}

void CHttpRequest::SetBounds(std::chrono::milliseconds whole, size_t maxBody)
{
    g_wholeMs.store(static_cast<long>(whole.count()));
    g_maxBody.store(maxBody);
}

void CHttpRequest::ResetTimeouts()
{
    g_connectMs.store(kDefaultConnectMs);
    g_stallSeconds.store(kDefaultStallSeconds);
    g_wholeMs.store(kDefaultWholeMs);
    g_maxBody.store(kDefaultMaxBody);
}

void CHttpRequest::SetObject(const std::string& path)
{
    m_strObject = path;
}

void CHttpRequest::ClearFields()
{
    m_mapFields.clear();
}

void CHttpRequest::AddField(const std::string& name, const std::string& value)
{
    m_mapFields.emplace(name, value);
}

bool CHttpRequest::HttpGet()
{
    return Perform(false);
}

bool CHttpRequest::HttpPost()
{
    return Perform(true);
}

void CHttpRequest::MakeBoundary()
{
    // glibc's rand() reaches 0x7FFFFFFF; the boundary keeps 15-bit values so that it stays
    // 39 characters with each group's first digit 0..7, as the service has always seen it.
    const int a = std::rand() & 0x7FFF;
    const int b = std::rand() & 0x7FFF;
    const int c = std::rand() & 0x7FFF;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04X%04X%04X", a, b, c);
    m_strBoundary = std::string(27, '-') + digits;
}

void CHttpRequest::MakeFieldPart(std::string& body, const std::string& name, const std::string& value) const
{
    body += "--";
    body += m_strBoundary;
    body += "\r\n";
    body += "Content-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n";
    body += "\r\n";
    body += value;
    body += "\r\n";
}

bool CHttpRequest::Perform(bool post)
{
    m_strError.clear();
    m_strDetail.clear();
    m_bLinkRefused = false;

    GlobalInit();
    EasyHandle curl(curl_easy_init());
    if (!curl) {
        m_strError = kOpenFailed;
        return false;
    }
    const std::optional<Endpoint> at = EndpointOf(m_strServer, m_nPort);
    UrlHandle url = at ? MakeUrl(*at, m_strObject) : nullptr;
    if (!url) {
        // A host name keeps its old text; a URL is named, since it may be the scheme's fault.
        m_strError = IsServiceUrl(m_strServer) ? kBadAddress + m_strServer : std::string(kConnectFailed);
        m_strDetail = "address refused: " + m_strServer;
        m_bLinkRefused = true;
        return false;
    }
    const bool https = at->scheme == "https";

    std::string body;
    HeaderList headers;
    bool built = true;
    auto addHeader = [&](const std::string& line) {
        curl_slist* list = curl_slist_append(headers.get(), line.c_str());
        if (!list) {
            built = false;
            return;
        }
        (void)headers.release();
        headers.reset(list);
    };
    // No accepted types are named, and a body is sent at once, never after "100 Continue".
    addHeader("Accept:");
    if (post) {
        MakeBoundary();
        addHeader("Content-Type: multipart/form-data; boundary=" + m_strBoundary);
        addHeader("Expect:");
        // Each part: boundary line, its one header, the empty line, the value unchanged.
        for (const auto& [name, value] : m_mapFields)
            MakeFieldPart(body, name, value);
        if (!m_mapFields.empty()) {
            body += "--";
            body += m_strBoundary;
            body += "--\r\n";
        }
    }
    if (!m_security.signingSecret.empty()) {
        const std::string timestamp = std::to_string(static_cast<long long>(std::time(nullptr)));
        const std::string signature =
            RequestSignature(m_security.signingSecret, timestamp, post ? "POST" : "GET", TargetOf(url.get()), body);
        built = built && !signature.empty();
        addHeader("X-Kavo-Timestamp: " + timestamp);
        addHeader("X-Kavo-Signature: " + signature);
    }

    Exchange ex;
    ex.maxBody = g_maxBody.load();
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    // Proxy from the standard environment variables (libcurl's default); no cookies, no
    // authentication and no redirects (none of them is switched on).
    built = built
        && curl_easy_setopt(h, CURLOPT_CURLU, url.get()) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK  // worker threads
        && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_USERAGENT, "OrvAgent/1.0") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, g_connectMs.load()) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, g_stallSeconds.load()) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, g_wholeMs.load()) == CURLE_OK
        // A proxy's answer to CONNECT ("200 Connection established") is not the service's.
        && curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    // HTTPS verifies the server's certificate and name, against the CA file alone when one
    // is set; a failure ends the request (never tried again over HTTP).
    if (built && https) {
        built = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
            && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
        if (built && !m_security.caFile.empty())
            built = curl_easy_setopt(h, CURLOPT_CAINFO, m_security.caFile.c_str()) == CURLE_OK
                && curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (built && post) {
        built = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK
            && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK
            && curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    } else if (built) {
        built = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    if (!built) {
        m_strError = kRequestFailed;
        return false;
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK)
        m_strDetail = errorText[0] ? errorText : curl_easy_strerror(rc);
    else if (ex.dropped > 0)
        m_strDetail = "answer body cut at " + std::to_string(ex.maxBody) + " bytes, "
                      + std::to_string(ex.dropped) + " dropped";

    // No request went out: the operator is told which host and why.
    if (https && !ex.headersDone && IsTlsFailure(rc)) {
        m_strError = (IsVerificationFailure(rc) ? kCertificateRefused : kSecureLinkFailed) + at->host + ": "
            + TlsReason(rc, m_strDetail, m_security.caFile);
        m_bLinkRefused = true;
        return false;
    }

    // Until the final answer's headers are in, the request counts as not sent (WinINet's
    // send step waits for them). libcurl has no step of its own for reading the status.
    if (!ex.headersDone) {
        m_strError = kSendFailed;
        return false;
    }
    if (ex.status[0] != '2') {
        m_strError = kStatusFailed + ex.status + ")";
        return false;
    }
    m_strResponse = std::move(ex.body);
    if (rc != CURLE_OK) {
        m_strError = kReadFailed;
        return false;
    }
    return true;
}
