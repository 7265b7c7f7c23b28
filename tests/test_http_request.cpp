// The HTTP layer against real servers on 127.0.0.1: the request's bytes, the status and
// body rules, the failure texts and the time-outs.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "modem/codepage.h"
#include "service/http_request.h"
#include "service/service_texts.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/http_stub.h"
#include "tests/process_support.h"
#include "tests/fixtures/test_ca.h"

using namespace std::chrono_literals;
using kavo::test::ByteTap;
using kavo::test::ClosedLoopbackPort;
using kavo::test::HttpStub;
using kavo::test::RawHttpServer;
using kavo::test::RawReply;
using kavo::test::TestCa;
using kavo::test::TlsIdentity;

namespace {

// Expected texts are held as GBK bytes because GetError returns GBK. They must stay above
// kFailures: statics in one source file are built from top to bottom, and that table copies them.
const std::string kSendFailed = Utf8ToGbk("Internet发送请求失败");
const std::string kConnectFailed = Utf8ToGbk("Internet连接失败");
const std::string kReadFailed = Utf8ToGbk("Internet获取响应失败");

// Reaches the address, port and boundary members of CHttpRequest through inheritance, so a test
// can aim a request at a loopback server and compare the boundary with what arrived.
class Request : public CHttpRequest {
public:
    // The port is narrowed to 16 bits without a check, so a caller must pass a value from 0 to
    // 65535; 65536 would become 0.
    Request(std::string server, int port)
    {
        m_strServer = std::move(server);
        m_nPort = static_cast<uint16_t>(port);
    }
    // Moves an existing object to another server between requests, so that what it keeps from one
    // request to the next can be tested.
    void SetPort(int port) { m_nPort = static_cast<uint16_t>(port); }
    // Returns a reference to a member that the next HttpPost replaces; a test that needs the old
    // value must copy it first, as EachPostMakesItsOwnBoundary does.
    const std::string& Boundary() const { return m_strBoundary; }
};

// Short time-outs for requests that are meant to stall; the defaults come back afterwards.
struct ShortTimeouts {
    // The limits are static and so hold for the whole process, not for one request. Tying them to
    // a scope restores them even when a failed ASSERT leaves the test early.
    ShortTimeouts() { CHttpRequest::SetTimeouts(2000ms, 1s); }
    // This also undoes SetBounds: WholeRequestAndBodyAreBounded relies on it to get from 1024 kept
    // bytes back to 65536.
    ~ShortTimeouts() { CHttpRequest::ResetTimeouts(); }
};

// Builds one form part with the value copied raw, without escaping. Part("B", "a", "x") gives the
// line --B, the Content-Disposition line, an empty line, then x, with CRLF after each. The closing
// --B-- line is added by the caller, once, after the last part.
std::string Part(const std::string& boundary, const std::string& name, const std::string& value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value
        + "\r\n";
}

// Uses the steady clock so that a change of the system time during a stall can't distort the
// measured duration.
double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(HttpRequest, GetSendsTheObjectUnderTheRootWithTheAgentAndNothingElse)
{
    RawHttpServer server;
    // The Set-Cookie header is bait: a client that kept cookies would send session=1 with the
    // second request, and the check for an absent Cookie header would catch it.
    server.SetReply(RawReply::Send(
        "HTTP/1.1 200 OK\r\nSet-Cookie: session=1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));
    Request req("127.0.0.1", server.port());
    // The object already holds percent escapes. It must reach the wire unchanged: encoding it
    // again would turn %25 into %2525, and decoding it would put a bare line break into the
    // request line.
    const std::string object = "smsrecv.do?operateType=recv&user=a%20b&content=%C4%E3%25%0D%0A-._~";
    req.SetObject(object);

    ASSERT_TRUE(req.HttpGet()) << req.GetError() << " / " << req.GetDetail();
    EXPECT_EQ(req.GetResponse(), "hello");
    EXPECT_EQ(req.GetError(), "");

    // A second request sends no cookie from the first answer.
    ASSERT_TRUE(req.HttpGet()) << req.GetError();
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.RequestLine(), "GET /" + object + " HTTP/1.1");
        EXPECT_EQ(r.Header("User-Agent"), "OrvAgent/1.0");
        EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        // The two X-Kavo headers belong to signing, which needs a secret. None is set here, so
        // neither may appear.
        for (const char* absent : {"Cookie", "Authorization", "Expect", "Content-Length", "Content-Type",
                                   "X-Kavo-Timestamp", "X-Kavo-Signature"})
            EXPECT_FALSE(r.HasHeader(absent)) << absent;
        EXPECT_EQ(r.body, "");
    }
}

// Sends one form whose names and values are awkward on purpose, then rebuilds the expected body
// around the boundary the server saw and compares the two as whole byte strings.
TEST(HttpRequest, PostSendsTheFieldsAsMultipartByteForByte)
{
    RawHttpServer server;
    Request req("127.0.0.1", server.port());
    req.SetObject("user.do");
    // Added out of order, one name twice, values with line breaks, a zero byte and GBK.
    const std::string gbkName = "\xB0\xA1";
    // The length is given because a plain C string would end at the zero byte after b. The 11
    // bytes end in CRLF and two dashes, which look like the start of a delimiter but must travel
    // as data.
    const std::string pwd = std::string("a\r\nb\0c\xFF\r\n--", 11);
    req.AddField("user", "\xD5\xC5\xC8\xFD");
    req.AddField("pwd", pwd);
    req.AddField("operateType", "check");
    // The first value of a repeated name wins: the expected body holds "check" and no trace of
    // "second".
    req.AddField("operateType", "second");
    // The name starts with 0xB0 and must sort after the ASCII names, so bytes have to compare as
    // unsigned. Compared as signed chars, 0xB0 would be negative and the field would come first.
    req.AddField(gbkName, "high");
    // "pw" is a prefix of "pwd" and was added after it; the shorter name must still come first in
    // the body.
    req.AddField("pw", "prefix");
    req.AddField("Z", "upper");

    ASSERT_TRUE(req.HttpPost()) << req.GetError() << " / " << req.GetDetail();
    ASSERT_EQ(server.RequestCount(), 1u);
    const auto got = server.Requests()[0];

    const std::string contentType = got.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(contentType.substr(0, prefix.size()), prefix);
    // The boundary is read from the header rather than from the request object, so the body is
    // checked against what a receiver would use to split it.
    const std::string boundary = contentType.substr(prefix.size());
    // 27 dashes and three groups of four upper-case hex digits make 39 characters. The first digit
    // of a group stops at 7, so a group lies between 0000 and 7FFF.
    EXPECT_TRUE(std::regex_match(boundary, std::regex("-{27}([0-7][0-9A-F]{3}){3}"))) << boundary;
    EXPECT_EQ(req.Boundary(), boundary);

    // Byte order of the names: "Z" < "operateType" < "pw" < "pwd" < "user" < 0xB0 0xA1.
    const std::string expected = Part(boundary, "Z", "upper") + Part(boundary, "operateType", "check")
        + Part(boundary, "pw", "prefix") + Part(boundary, "pwd", pwd) + Part(boundary, "user", "\xD5\xC5\xC8\xFD")
        + Part(boundary, gbkName, "high") + "--" + boundary + "--\r\n";
    EXPECT_EQ(got.RequestLine(), "POST /user.do HTTP/1.1");
    EXPECT_EQ(got.body, expected);
    // The length counts bytes, including the zero byte in pwd and both bytes of each GBK
    // character.
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(got.Header("User-Agent"), "OrvAgent/1.0");
    // With an Expect header the client could hold the body back until the server sends an interim
    // answer, so the form has to go without one.
    EXPECT_FALSE(got.HasHeader("Expect"));
}

// A form without fields is an empty body of length 0, not a lone closing delimiter, yet the
// Content-Type still names a boundary.
TEST(HttpRequest, PostWithoutFieldsSendsAnEmptyBodyWithoutClosingLine)
{
    RawHttpServer server;
    Request req("127.0.0.1", server.port());
    req.SetObject("user.do");
    // The field is added and then cleared, so the test also shows that ClearFields leaves nothing
    // behind for the next POST.
    req.AddField("user", "x");
    req.ClearFields();

    ASSERT_TRUE(req.HttpPost()) << req.GetError();
    // at(0) throws if nothing was recorded, which fails the test cleanly; operator[] on an empty
    // vector would be undefined behaviour.
    const auto got = server.Requests().at(0);
    EXPECT_EQ(got.RequestLine(), "POST /user.do HTTP/1.1");
    EXPECT_EQ(got.Header("Content-Type"), "multipart/form-data; boundary=" + req.Boundary());
    EXPECT_EQ(got.Header("Content-Length"), "0");
    EXPECT_EQ(got.body, "");
}

TEST(HttpRequest, EachPostMakesItsOwnBoundary)
{
    RawHttpServer server;
    Request req("127.0.0.1", server.port());
    req.SetObject("user.do");
    req.AddField("a", "b");
    ASSERT_TRUE(req.HttpPost());
    // This has to be a copy, since the second HttpPost overwrites the member that Boundary()
    // refers to.
    const std::string first = req.Boundary();
    ASSERT_TRUE(req.HttpPost());
    EXPECT_NE(req.Boundary(), first);
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Header("Content-Type"), "multipart/form-data; boundary=" + first);
    EXPECT_EQ(got[1].Header("Content-Type"), "multipart/form-data; boundary=" + req.Boundary());
}

// Here the server parses the form itself, so this checks that a receiver gets the fields back,
// where the byte comparison above checks only the layout.
TEST(HttpRequest, AFormReachesARealServerIntact)
{
    HttpStub stub;
    stub.SetDefaultReply("/form.do", kavo::test::StubReply::Text("fine"));
    Request req("127.0.0.1", stub.port());
    req.SetObject("form.do");
    req.AddField("a", "one\r\ntwo");
    req.AddField("b", "\xC4\xE3\xBA\xC3");
    ASSERT_TRUE(req.HttpPost()) << req.GetError();
    EXPECT_EQ(req.GetResponse(), "fine");
    const auto got = stub.Requests().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.Field("a"), "one\r\ntwo");
    EXPECT_EQ(got.Field("b"), "\xC4\xE3\xBA\xC3");
}

namespace {

// Returns the byte values 0 to 255 in order. The counter is an int because an unsigned char would
// wrap from 255 to 0 and the loop would never end.
std::string AllBytes()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

struct StatusCase {
    const char* name;
    // The raw answer, as a std::string because the last case carries every byte value, zero
    // included, which a C string would cut off.
    std::string reply;
    bool ok;
    std::string error;
    std::string response;
};

} // namespace

// Any 2xx status succeeds, even with an empty body. Any other final status fails with its code in
// the error text, and its body is not handed out: "gone" and "ok" in the refused cases leave the
// response empty.
TEST(HttpRequest, StatusAndBodyAreJudgedAsAnswered)
{
    // The chunked case decodes to five bytes: a chunk of 3 gives abc and a chunk of 2 gives CR LF,
    // which is data here and not framing. The 100 answer is interim, so the 200 after it decides.
    // The last case has no length, so closing the connection ends the body.
    const std::vector<StatusCase> cases = {
        {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         false, Utf8ToGbk("Internet请求失败(StatusCode=302)"), ""},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false,
         Utf8ToGbk("Internet请求失败(StatusCode=404)"), ""},
        {"no authentication", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
         false, Utf8ToGbk("Internet请求失败(StatusCode=401)"), ""},
        {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nok", false,
         Utf8ToGbk("Internet请求失败(StatusCode=500)"), ""},
        {"status without reason", "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", false,
         Utf8ToGbk("Internet请求失败(StatusCode=503)"), ""},
        {"empty 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, "", ""},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", true, "", ""},
        {"201 with body", "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", true, "", "x"},
        {"continue then 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true,
         "", "abc"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\n\r\n\r\n0\r\n\r\n", true,
         "", "abc\r\n"},
        {"every byte, ended by close", "HTTP/1.0 200 OK\r\n\r\n" + AllBytes(), true, "", AllBytes()},
    };
    RawHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.SetReply(RawReply::Send(c.reply));
        // The server is shared by the cases, so its count is taken first. Exactly one more request
        // afterwards shows that the 302 was not followed and the 401 not tried again with
        // credentials.
        const size_t before = server.RequestCount();
        // Each case gets a new object, because a refused request keeps the body of an earlier
        // success and an empty response could not be expected otherwise.
        Request req("127.0.0.1", server.port());
        req.SetObject("user.do");
        EXPECT_EQ(req.HttpGet(), c.ok) << req.GetDetail();
        EXPECT_EQ(req.GetError(), c.error);
        EXPECT_EQ(req.GetResponse(), c.response);
        EXPECT_EQ(server.RequestCount(), before + 1);
    }
}

// Takes one object through failure, success, refusal and empty success. The error text is replaced
// by each request, while the response changes only with a 2xx answer.
TEST(HttpRequest, ErrorTextDescribesOnlyTheLastRequest)
{
    RawHttpServer server;
    // Nothing listens on this port, so the first request is refused and puts an error text in
    // place for the next one to clear.
    Request req("127.0.0.1", ClosedLoopbackPort());
    req.SetObject("a.do");

    EXPECT_FALSE(req.HttpGet());
    EXPECT_EQ(req.GetError(), kSendFailed);

    req.SetPort(server.port());
    server.SetReply(RawReply::Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_TRUE(req.HttpGet());
    EXPECT_EQ(req.GetError(), "");
    EXPECT_EQ(req.GetResponse(), "abc");

    // A non-2xx answer leaves the last 2xx body in place.
    server.SetReply(RawReply::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"));
    EXPECT_FALSE(req.HttpPost());
    EXPECT_EQ(req.GetError(), Utf8ToGbk("Internet请求失败(StatusCode=404)"));
    EXPECT_EQ(req.GetResponse(), "abc");

    server.SetReply(RawReply::Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(req.HttpPost());
    EXPECT_EQ(req.GetError(), "");
    // An empty 2xx body does replace the stored one: "abc" outlived the 404 but not this answer.
    EXPECT_EQ(req.GetResponse(), "");
}

namespace {

// One server misbehaviour with the error text and the partial body it must leave. The same
// expectations apply to GET and POST.
struct FailureCase {
    const char* name;
    RawReply reply;
    std::string error;
    std::string response;
};

// The texts split where the headers of the final answer are complete. Silence, a cut or non-HTTP
// bytes before that point count as a failed send, and an interim 100 doesn't change this. After it
// a broken 2xx body is a failed read that keeps the bytes received, here 3 of 10. A 404 is
// reported by its status even if its body stalls.
const FailureCase kFailures[] = {
    {"AcceptsAndNeverAnswers", RawReply::Hang(), kSendFailed, ""},
    {"ClosesWithoutAnswer", RawReply::Close(), kSendFailed, ""},
    {"NotHttp", RawReply::Send("hello there\r\n\r\n"), kSendFailed, ""},
    {"HeadersCutOff", RawReply::Send("HTTP/1.1 200 OK\r\nContent-Le"), kSendFailed, ""},
    {"StatusLineThenSilence", RawReply::SendThenHang("HTTP/1.1 200 OK\r\n"), kSendFailed, ""},
    {"ContinueThenSilence", RawReply::SendThenHang("HTTP/1.1 100 Continue\r\n\r\n"), kSendFailed, ""},
    {"BodyCutOff", RawReply::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), kReadFailed, "abc"},
    {"BodyStalls", RawReply::SendThenHang("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), kReadFailed, "abc"},
    {"RefusalWhoseBodyStalls", RawReply::SendThenHang("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nab"),
     Utf8ToGbk("Internet请求失败(StatusCode=404)"), ""},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as FailureCase. Without it a failing case would be printed as a dump of raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpFailure : public ::testing::TestWithParam<FailureCase> {};

} // namespace

TEST_P(HttpFailure, NamesTheStepWithinTheTimeouts)
{
    const FailureCase& c = GetParam();
    ShortTimeouts timeouts;
    RawHttpServer server;
    server.SetReply(c.reply);
    // Both methods run against one server that keeps its reply, so the count of 2 at the end
    // proves that neither method retried a failed request.
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        Request req("127.0.0.1", server.port());
        req.SetObject("smsrecv.do?x=1");
        req.AddField("a", "b");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(post ? req.HttpPost() : req.HttpGet());
        // The limit is loose for slow machines but below the 30 s default stall time, so a request
        // that ignored the short time-outs would exceed it.
        EXPECT_LT(SecondsSince(start), 20.0);
        EXPECT_EQ(req.GetError(), c.error) << req.GetDetail();
        EXPECT_EQ(req.GetResponse(), c.response);
    }
    EXPECT_EQ(server.RequestCount(), 2u);
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores. That is why the names in kFailures have no spaces, unlike those in the other
// tables.
INSTANTIATE_TEST_SUITE_P(Answers, HttpFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole request (connect included) and the answer body are bounded: a server that
// trickles, a byte at a time within the stall rule, fails the request; of a body past its
// bound the first bytes are kept and the rest is read and dropped, since the server has
// answered all the same.
TEST(HttpRequest, WholeRequestAndBodyAreBounded)
{
    // Used here for its destructor: the next two calls replace the values it sets, and it restores
    // the defaults on every way out of the test.
    ShortTimeouts timeouts;
    CHttpRequest::SetTimeouts(2000ms, 30s);  // the program's stall rule, which a trickle never trips
    // 3 s for the whole request and 1024 bytes of body kept.
    CHttpRequest::SetBounds(3s, 1024);
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // A trickled body of 100 bytes at 400 ms each would take 40 s, so the 3 s bound ends it, while
    // gaps of 0.4 s stay far below the 30 s stall rule. The last case sends 1024 bytes at once and
    // trickles the other 76: the kept part is full at that point, but the request still fails
    // because the answer never completes.
    struct Case {
        const char* name;
        RawReply reply;
        std::string error;  // empty: the request succeeds
    } cases[] = {
        {"body trickles", RawReply::Trickle(ok + "Content-Length: 100\r\n\r\n", std::string(100, 'a'), 400ms),
         kReadFailed},
        {"headers trickle", RawReply::Trickle(ok, "X-Slow: " + std::string(100, 'h'), 400ms), kSendFailed},
        {"body at the bound", RawReply::Send(ok + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'b')), ""},
        {"body beyond the bound", RawReply::Send(ok + "Content-Length: 1025\r\n\r\n" + std::string(1025, 'b')), ""},
        {"body of a megabyte", RawReply::Send(ok + "Connection: close\r\n\r\n" + std::string(1 << 20, 'c')), ""},
        {"body beyond the bound trickles", RawReply::Trickle(ok + "Content-Length: 1100\r\n\r\n" + std::string(1024, 'e'),
                                                             std::string(76, 'e'), 400ms),
         kReadFailed},
    };
    RawHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.SetReply(c.reply);
        Request req("127.0.0.1", server.port());
        req.SetObject("smsrecv.do");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(req.HttpGet(), c.error.empty()) << req.GetDetail();
        // 3 s of allowed time plus 2 s of slack.
        EXPECT_LT(SecondsSince(start), 5.0);
        // A trickled request must also not fail too early. Ending before 2.5 s would mean that
        // something other than the 3 s bound stopped it.
        if (!c.error.empty() && c.reply.mode == RawReply::Mode::Trickle) {
            EXPECT_GT(SecondsSince(start), 2.5) << "ended by the whole-request bound";
        }
        EXPECT_EQ(req.GetError(), c.error) << req.GetDetail();
        EXPECT_LE(req.GetResponse().size(), 1024u);
        // The succeeding cases send 1024, 1025 and 1048576 bytes, all at or above the bound, so
        // each must keep exactly 1024.
        if (c.error.empty()) {
            EXPECT_EQ(req.GetResponse().size(), 1024u);
        }
    }

    // The program's own bounds: 64 KiB of body kept.
    CHttpRequest::ResetTimeouts();
    // ResetTimeouts has just put the default bounds back. One size sits on the limit and one a
    // byte past it: both succeed and both keep 65536 bytes, so the extra byte is dropped without
    // an error.
    for (size_t size : {size_t(65536), size_t(65537)}) {
        server.SetReply(RawReply::Send(ok + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'd')));
        Request req("127.0.0.1", server.port());
        req.SetObject("smsrecv.do");
        EXPECT_TRUE(req.HttpGet()) << size << " " << req.GetDetail();
        EXPECT_EQ(req.GetResponse(), std::string(65536, 'd')) << size;
    }
}

// A refused connection is reported with the send text, not the connect text; the latter is what a
// malformed host name gets in TheTypedAddressNeverMovesTheRequest.
TEST(HttpRequest, RefusedConnectionFailsAsSending)
{
    Request req("127.0.0.1", ClosedLoopbackPort());
    req.SetObject("user.do");
    EXPECT_FALSE(req.HttpPost());
    EXPECT_EQ(req.GetError(), kSendFailed);
    // The error text is the same for several causes, so the detail has to say more.
    EXPECT_FALSE(req.GetDetail().empty());
}

TEST(HttpRequest, DefaultTimeoutsEndARequestThatIsNeverAnswered)
{
    // WinINet's 30 s without a byte moving; runs beside the other tests.
    CHttpRequest::ResetTimeouts();
    RawHttpServer server;
    server.SetReply(RawReply::Hang());
    Request req("127.0.0.1", server.port());
    req.SetObject("smsrecv.do");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(req.HttpGet());
    const double seconds = SecondsSince(start);
    EXPECT_EQ(req.GetError(), kSendFailed);
    // The window lies around the 30 s default: more than 25 s shows that no shorter limit was left
    // in force, and 90 s leaves room for a loaded machine.
    EXPECT_GT(seconds, 25.0);
    EXPECT_LT(seconds, 90.0);
}

namespace {

struct AddressCase {
    std::string server;  // "{decoy}" stands for the decoy's port
    bool reaches;        // true: the request goes to the given host and port, as given
};

std::string WithDecoy(std::string text, int decoyPort)
{
    const std::string mark = "{decoy}";
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), std::to_string(decoyPort));
    return text;
}

} // namespace

TEST(HttpRequest, TheTypedAddressNeverMovesTheRequest)
{
    // Pasted into a URL, each of these would send the request to the decoy or to another
    // path; set apart as a host name they are refused.
    const std::vector<AddressCase> cases = {
        {"127.0.0.1", true},
        {"localhost", true},
        {"127.0.0.1:{decoy}", false},
        {"127.0.0.1:{decoy}/", false},
        {"127.0.0.1:{decoy}/other.do?", false},
        {"127.0.0.1:{decoy}#", false},
        {"127.0.0.1:{decoy}?", false},
        {"127.0.0.1:{decoy} ", false},
        {"evil@127.0.0.1:{decoy}", false},
        {"user:pw@127.0.0.1", false},
        {"127.0.0.1/other.do", false},
        {"127.0.0.1?x=", false},
        {"127.0.0.1#x", false},
        {"127.0.0.1 x", false},
        {"127.0.0.1\r\nX-Injected: 1", false},
        {"127.0.0.1\x01", false},
        {"127.0.0.1\\other", false},
        {"", false},
    };
    RawHttpServer target;
    RawHttpServer decoy;
    for (const auto& c : cases) {
        const std::string server = WithDecoy(c.server, decoy.port());
        SCOPED_TRACE("address [" + server + "]");
        // The target is shared by the cases, so its requests are counted from here. The decoy
        // needs no such base: its count must stay 0 throughout.
        const size_t before = target.RequestCount();
        for (bool post : {false, true}) {
            Request req(server, target.port());
            req.SetObject("user.do");
            const bool ok = post ? req.HttpPost() : req.HttpGet();
            EXPECT_EQ(ok, c.reaches) << req.GetDetail();
            // A refused host name gives the connect text alone, whereas a refused URL gives the
            // address text followed by the address itself.
            EXPECT_EQ(req.GetError(), c.reaches ? "" : kConnectFailed);
        }
        EXPECT_EQ(decoy.RequestCount(), 0u);
        const auto got = target.Requests();
        // An accepted address adds two requests, the GET and then the POST. For "localhost" before
        // is 2, so got[2] and got[3] are the ones to look at.
        ASSERT_EQ(got.size(), before + (c.reaches ? 2 : 0));
        if (c.reaches) {
            EXPECT_EQ(got[before].RequestLine(), "GET /user.do HTTP/1.1");
            EXPECT_EQ(got[before + 1].RequestLine(), "POST /user.do HTTP/1.1");
        }
    }
}

TEST(HttpRequest, ProxyComesFromTheEnvironment)
{
    RawHttpServer proxy;
    const char* old = std::getenv("http_proxy");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old is
    // used only to tell whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

    // Names under .invalid are reserved and never resolve, so an answer can come only through the
    // proxy.
    Request req("kavo-service.invalid", 8080);
    req.SetObject("smsrecv.do?operateType=recv");
    // The result is stored and judged after the environment is restored, since a failing ASSERT
    // would return at once and leave the proxy set for later tests.
    const bool ok = req.HttpGet();

    if (old)
        ::setenv("http_proxy", saved.c_str(), 1);
    else
        ::unsetenv("http_proxy");

    EXPECT_TRUE(ok) << req.GetError() << " / " << req.GetDetail();
    ASSERT_EQ(proxy.RequestCount(), 1u);
    const auto got = proxy.Requests()[0];
    // A proxy is sent the full URL in the request line, so that it knows which host and port to
    // contact.
    EXPECT_EQ(got.RequestLine(), "GET http://kavo-service.invalid:8080/smsrecv.do?operateType=recv HTTP/1.1");
    EXPECT_EQ(got.Header("User-Agent"), "OrvAgent/1.0");
}

// The client's own texts share their fields with the service's GBK words, so they are GBK too.
TEST(HttpRequest, ClientTextsAreTheGbkFormOfTheirWording)
{
    const struct {
        const char* gbk;
        const char* utf8;
    } texts[] = {
        {service_text::kOpenFailed, "Internet打开失败"},
        {service_text::kConnectFailed, "Internet连接失败"},
        {service_text::kRequestFailed, "Internet建立请求失败"},
        {service_text::kSendFailed, "Internet发送请求失败"},
        {service_text::kStatusFailed, "Internet请求失败(StatusCode="},
        {service_text::kReadFailed, "Internet获取响应失败"},
        {service_text::kEmptyAnswer, "服务器的响应内容为空"},
        {service_text::kAccepted, "请求成功"},
        {service_text::kBadAddress, "服务器地址不正确: "},
        {service_text::kCertificateRefused, "HTTPS证书验证失败: "},
        {service_text::kSecureLinkFailed, "HTTPS安全连接失败: "},
        {service_text::kUntrusted, "证书不受信任"},
        {service_text::kWrongHost, "证书与主机名不符"},
        {service_text::kOutOfDate, "证书已过期或尚未生效"},
        {service_text::kCaFileUnreadable, "CA文件无法读取"},
    };
    // Checking both directions catches a character that GBK can't hold: a substitute might match
    // one way but would not come back as the same UTF-8. kStatusFailed ends at the equals sign
    // because the code and the closing bracket follow it.
    for (const auto& t : texts) {
        SCOPED_TRACE(t.utf8);
        EXPECT_EQ(t.gbk, Utf8ToGbk(t.utf8));
        EXPECT_EQ(GbkToUtf8(t.gbk), t.utf8);
    }
}

TEST(HttpRequest, AnAddressGivenAsUrlKeepsToItsSchemeHostAndPort)
{
    // The expected request line serves as the verdict too: when it is empty, the address must be
    // refused before anything is sent.
    struct UrlCase {
        std::string server;  // "{target}" and "{decoy}" stand for the two servers' ports
        std::string line;    // the request line the target sees; empty: refused
    };
    // A base path is joined with one slash, so /sms and /sms/ both give /sms/user.do, and the
    // scheme may be in upper case. User names, queries, fragments, spaces, escaped dots, line
    // breaks, other schemes, a port above 65535 and a missing host or scheme are all refused.
    const std::vector<UrlCase> cases = {
        {"http://127.0.0.1:{target}", "GET /user.do HTTP/1.1"},
        {"HTTP://127.0.0.1:{target}/", "GET /user.do HTTP/1.1"},
        {"http://127.0.0.1:{target}/sms/", "GET /sms/user.do HTTP/1.1"},
        {"http://127.0.0.1:{target}/sms", "GET /sms/user.do HTTP/1.1"},
        {"http://evil@127.0.0.1:{decoy}", ""},
        {"http://user:pw@127.0.0.1:{decoy}", ""},
        {"http://127.0.0.1:{decoy}/?x=1", ""},
        {"http://127.0.0.1:{decoy}/#x", ""},
        {"http://127.0.0.1:{decoy}/a b/", ""},
        {"http://127.0.0.1:{decoy}/%2e%2e/", ""},
        {"http://127.0.0.1:{decoy}\r\nX-Injected: 1", ""},
        {"ftp://127.0.0.1:{decoy}", ""},
        {"file:///etc/passwd", ""},
        {"http://127.0.0.1:99999", ""},
        {"https://", ""},
        {"://127.0.0.1", ""},
    };
    RawHttpServer target;
    RawHttpServer decoy;
    for (const auto& c : cases) {
        std::string server = WithDecoy(c.server, decoy.port());
        // Replaces the first mark only, which is enough because no entry holds two; 8 is the
        // length of "{target}".
        if (const size_t at = server.find("{target}"); at != std::string::npos)
            server.replace(at, 8, std::to_string(target.port()));
        SCOPED_TRACE("address [" + server + "]");
        const size_t before = target.RequestCount();
        // The stored port is the decoy's: a URL brings its own.
        Request req(server, decoy.port());
        req.SetObject("user.do");
        EXPECT_EQ(req.HttpGet(), !c.line.empty()) << req.GetDetail();
        // The stand-alone check must agree with HttpGet in every case, so that an address it
        // accepts is not refused later when a request is made.
        EXPECT_EQ(IsUsableServiceAddress(server), !c.line.empty());
        EXPECT_EQ(req.GetError(), c.line.empty() ? Utf8ToGbk("服务器地址不正确: ") + server : "");
        // LinkRefused covers an unusable address as well as a refused certificate.
        EXPECT_EQ(req.LinkRefused(), c.line.empty());
        EXPECT_EQ(decoy.RequestCount(), 0u);
        const auto got = target.Requests();
        ASSERT_EQ(got.size(), before + (c.line.empty() ? 0 : 1));
        if (!c.line.empty()) {
            EXPECT_EQ(got.back().RequestLine(), c.line);
        }
    }
    // A host name alone stays one: HTTP on the stored port.
    EXPECT_FALSE(IsServiceUrl("sms.example.com"));
    EXPECT_TRUE(IsServiceUrl("https://sms.example.com"));
    EXPECT_TRUE(IsUsableServiceAddress("sms.example.com"));
    EXPECT_TRUE(IsUsableServiceAddress("https://sms.example.com:8443"));
    // Without a scheme the text is a bare host name, and a port is not part of one. The same port
    // is accepted in the URL form above.
    EXPECT_FALSE(IsUsableServiceAddress("sms.example.com:8443"));
}

namespace {

// Writes the high half of each byte first, so 0xC4 becomes "c4". The unsigned bytes keep the shift
// and the table index from going negative.
std::string Hex(const unsigned char* bytes, size_t count)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

// The signature a service computes from what it received.
std::string ServiceSideSignature(const std::string& secret, const std::string& timestamp, const std::string& method,
                                 const std::string& target, const std::string& body)
{
    // For the pinned POST this is "1765713600\nPOST\n/user.do\nbody". The body comes last and may
    // hold line breaks itself; the three parts before it have none, so the division stays
    // unambiguous.
    const std::string message = timestamp + "\n" + method + "\n" + target + "\n" + body;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The secret and the message are passed with their lengths, so zero bytes in them count.
    // SHA-256 sets length to 32, which makes a header value of 7 + 64 = 71 characters.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    return "sha256=" + Hex(mac, length);
}

// "GET /x?y HTTP/1.1" -> "/x?y"
std::string TargetOf(const std::string& requestLine)
{
    // With a single space, as in "GET /x", the subtraction gives 3 - 4, which wraps to the largest
    // size_t, and substr returns the rest of the line, "/x".
    const size_t from = requestLine.find(' ') + 1;
    return requestLine.substr(from, requestLine.rfind(' ') - from);
}

} // namespace

TEST(HttpRequest, SignedRequestsCarryTheHmacOfWhatWasSent)
{
    // The format pinned by a value computed elsewhere (Python's hmac module).
    EXPECT_EQ(RequestSignature("k4vo-shared-secret", "1765713600", "GET",
                               "/smsrecv.do?operateType=recv&user=op&mobile=10086&content=%C4%E3", ""),
              "sha256=2b52b780099fad825dde16097102ab6d57ed74e30bf2acb4019a396c0348eb92");
    EXPECT_EQ(RequestSignature("k4vo-shared-secret", "1765713600", "POST", "/user.do", "body"),
              "sha256=a50d33d1e9d4e1f7854364bffbd90e607b225f9293f244e91bd84a23fbdab55b");

    RawHttpServer server;
    // The length keeps the zero byte: 6 characters, 2 GBK bytes, 5 for " with", the zero and 4 for
    // "zero" make 18. A secret cut at the zero would give another signature.
    const std::string secret = std::string("s3cret\xC4\xE3 with\0zero", 18);
    // The second address adds a base path, which must be part of the signed target. The first
    // element is written as a std::string so that the braced list has a single type.
    for (const std::string& address :
         {std::string("127.0.0.1"), "http://127.0.0.1:" + std::to_string(server.port()) + "/base/"}) {
        SCOPED_TRACE(address);
        Request req(address, server.port());
        // The first value is the CA file, unused over plain HTTP; the secret is what turns signing
        // on, and it holds for both requests of this object.
        req.SetSecurity({"", secret});
        req.SetObject("smsrecv.do?operateType=recv&content=%C4%E3%0A");
        // The two clock readings enclose both requests, so each timestamp must fall between them,
        // ends included.
        const std::time_t before = std::time(nullptr);
        ASSERT_TRUE(req.HttpGet()) << req.GetError();
        req.SetObject("user.do");
        req.AddField("user", "op\r\nerator");
        ASSERT_TRUE(req.HttpPost()) << req.GetError();
        const std::time_t after = std::time(nullptr);

        const auto got = server.Requests();
        ASSERT_GE(got.size(), 2u);
        // The server keeps its list across both addresses, so after the second pass it holds four
        // requests and the last two belong to this pass.
        for (const auto& r : {got[got.size() - 2], got.back()}) {
            const std::string method = r.RequestLine().substr(0, r.RequestLine().find(' '));
            const std::string timestamp = r.Header("X-Kavo-Timestamp");
            ASSERT_FALSE(timestamp.empty());
            // Checked before the conversion, because std::stoll would accept a sign, leading
            // spaces or trailing text.
            EXPECT_EQ(timestamp.find_first_not_of("0123456789"), std::string::npos) << timestamp;
            EXPECT_GE(std::stoll(timestamp), before);
            EXPECT_LE(std::stoll(timestamp), after);
            // The expected value is computed from the request line and body that arrived, not from
            // what the test asked for, so signing anything other than the bytes sent would fail
            // here.
            EXPECT_EQ(r.Header("X-Kavo-Signature"),
                      ServiceSideSignature(secret, timestamp, method, TargetOf(r.RequestLine()), r.body));
            EXPECT_EQ(r.body.empty(), method == "GET");
        }
        EXPECT_EQ(TargetOf(got.back().RequestLine()), address == "127.0.0.1" ? "/user.do" : "/base/user.do");
    }
}

namespace {

// The README's own check of a signature, as its Node.js lines stand there.
std::string ReadmeVerifier()
{
    // KAVO_SOURCE_DIR must be a string literal, since it is joined to the file name at compile
    // time.
    std::ifstream in(KAVO_SOURCE_DIR "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t from = readme.find("const crypto = require('crypto');");
    const size_t fn = readme.find("function kavoSigned", from);
    // The first closing brace indented by exactly four spaces ends the function, as the README
    // indents its code block by four. Braces nested deeper have more spaces and don't match.
    const size_t to = readme.find("\n    }\n", fn);
    if (from == std::string::npos || fn == std::string::npos || to == std::string::npos)
        return {};
    // 6 is the length of the line break, four spaces and brace, so the text ends with the brace;
    // the script appended in NodeService begins with a line break of its own.
    return readme.substr(from, to + 6 - from);
}

// A service in Node.js on 127.0.0.1 that judges every request by the README's check: 200 with
// "ok " and the target it received when it passes, 403 when not.
class NodeService {
public:
    // Writes the script, starts it and waits for its port. The checks are EXPECTs because
    // GoogleTest's ASSERT macros can't be used in a constructor; a failed start therefore shows as
    // port 0, which the caller must test.
    NodeService(const std::string& dir, const std::string& secret)
    {
        const std::string verifier = ReadmeVerifier();
        EXPECT_FALSE(verifier.empty()) << "README.md holds no kavoSigned";
        const std::string script = dir + "/service.js";
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete on disk before node reads it. The script gathers the whole body before judging
        // it, since the signature covers all of it.
        std::ofstream(script) << verifier << R"js(
const http = require('http');
const secret = Buffer.from(process.argv[2], 'hex');
http.createServer((req, res) => {
  const parts = [];
  req.on('data', (chunk) => parts.push(chunk));
  req.on('end', () => {
    const ok = kavoSigned(req, Buffer.concat(parts), secret);
    res.writeHead(ok ? 200 : 403, {'Content-Type': 'text/plain'});
    res.end(ok ? 'ok ' + req.url : 'refused');
  });
}).listen(0, '127.0.0.1', function () { console.log('port ' + this.address().port); });
)js";
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        // The secret goes over as hex because a command-line argument ends at the first zero byte,
        // and this secret contains one.
        for (const char c : secret) {
            hex += kHex[static_cast<unsigned char>(c) >> 4];
            hex += kHex[static_cast<unsigned char>(c) & 0x0F];
        }
        // nodejs comes with cmake/ensure-deps.sh.
        EXPECT_TRUE(std::filesystem::exists("/usr/bin/node")) << "no /usr/bin/node";
        m_node = std::make_unique<kavo::test::Process>("/usr/bin/node", std::vector<std::string>{script, hex});
        // Waiting for the line break ensures that the whole port number has arrived and not just
        // its first digits.
        EXPECT_TRUE(m_node->WaitForOutput("\n", 20s)) << m_node->Err();
        const std::string out = m_node->Out();
        if (out.rfind("port ", 0) == 0)
            m_port = std::atoi(out.c_str() + 5);
    }

    int port() const { return m_port; }

private:
    // Held by pointer because the process can be created only after the constructor has written
    // the script.
    std::unique_ptr<kavo::test::Process> m_node;
    int m_port = 0;
};

} // namespace

// A base path past ASCII goes on the wire percent-encoded: the signature covers those bytes,
// and a service that checks what it received as the README shows takes every request.
TEST(HttpRequest, ANonAsciiBasePathPassesTheReadmesCheckOfTheSignature)
{
    // A writable array, because mkdtemp replaces the six X's in place with the name it chose.
    char tmpl[] = "/tmp/kavo-node-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string secret = std::string("s3cret\xC4\xE3 with\0zero", 18);
    NodeService service(dir, secret);
    ASSERT_GT(service.port(), 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(service.port());

    // Each byte past ASCII is escaped by itself, whatever the encoding: the same two characters
    // take six escapes in UTF-8 and four in GBK. An ASCII path stays as it is, and a missing
    // closing slash is added.
    const struct {
        std::string base;
        std::string sent;
    } cases[] = {
        {"/\xE7\x9F\xAD\xE4\xBF\xA1/", "/%E7%9F%AD%E4%BF%A1/"},  // 短信 in UTF-8
        {"/\xB6\xCC\xD0\xC5", "/%B6%CC%D0%C5/"},                  // 短信 in GBK, no closing slash
        {"/sms/", "/sms/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // The 80 is not used, since the URL carries the port of the service.
        Request req(origin + c.base, 80);
        req.SetSecurity({"", secret});
        req.SetObject("smsrecv.do?operateType=recv&content=%C4%E3%0A");
        EXPECT_TRUE(req.HttpGet()) << GbkToUtf8(req.GetError()) << " / " << req.GetDetail();
        // The service echoes the target it received, so this compares the wire form of the path
        // and query as well as showing that the signature passed.
        EXPECT_EQ(req.GetResponse(), "ok " + c.sent + "smsrecv.do?operateType=recv&content=%C4%E3%0A");
        req.SetObject("user.do");
        req.AddField("user", "op\r\nerator");
        req.AddField("pwd", "\xC4\xE3");
        EXPECT_TRUE(req.HttpPost()) << GbkToUtf8(req.GetError()) << " / " << req.GetDetail();
        EXPECT_EQ(req.GetResponse(), "ok " + c.sent + "user.do");

        // The check does refuse: another secret fails it.
        Request forged(origin + c.base, 80);
        forged.SetSecurity({"", "another secret"});
        forged.SetObject("user.do");
        EXPECT_FALSE(forged.HttpGet());
        EXPECT_EQ(forged.GetError(), Utf8ToGbk("Internet请求失败(StatusCode=403)"));
    }
    std::filesystem::remove_all(dir);
}

namespace {

// A test CA with its certificate in a CA file, and a folder for more files.
class Https : public ::testing::Test {
protected:
    // Each test gets its own fixture object, hence its own CA and folder. A fatal failure here
    // makes GoogleTest skip the test body, so no test runs without the CA file.
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavo-https-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        caFile = dir + "/ca.pem";
        ca.WriteCert(caFile);
        CHttpRequest::SetTimeouts(10000ms, 10s);
    }
    // Runs even when an ASSERT ended the test body, so neither the changed time-outs nor the files
    // remain.
    void TearDown() override
    {
        CHttpRequest::ResetTimeouts();
        std::filesystem::remove_all(dir);
    }

    TestCa ca;
    std::string dir;
    std::string caFile;
};

} // namespace

TEST_F(Https, TheServiceIsReachedWhenItsCertificateIsVerifiedWithTheCaFile)
{
    HttpStub stub(ca.Issue({"localhost"}, {"127.0.0.1"}));
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        stub.ClearRequests();
        Request req(std::string("https://") + host + ":" + std::to_string(stub.port()), 1);
        req.SetSecurity({caFile, ""});
        req.SetObject("smsrecv.do?operateType=recv&content=%C4%E3");
        ASSERT_TRUE(req.HttpGet()) << GbkToUtf8(req.GetError()) << " / " << req.GetDetail();
        EXPECT_EQ(req.GetResponse(), "ok");
        req.SetObject("user.do");
        req.AddField("operateType", "check");
        ASSERT_TRUE(req.HttpPost()) << GbkToUtf8(req.GetError());
        const auto got = stub.Requests();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].target, "/smsrecv.do?operateType=recv&content=%C4%E3");
        // Param gives the decoded bytes, while target above is the raw text with its escapes.
        EXPECT_EQ(got[0].Param("content"), "\xC4\xE3");
        EXPECT_EQ(got[0].Header("User-Agent"), "OrvAgent/1.0");
        EXPECT_EQ(got[1].Field("operateType"), "check");
    }
}

// Runs GET and POST against each unacceptable certificate with a recorder between client and
// server. The request must fail with the matching reason, the server must see no request, and the
// recorded bytes must hold no part of it.
TEST_F(Https, ACertificateThatFailsIsRefusedByNameAndNothingGoesInClear)
{
    TestCa otherCa("Another CA");
    const std::string otherCaFile = dir + "/other.pem";
    otherCa.WriteCert(otherCaFile);
    // An empty caFile leaves the system's store, which doesn't know the test CA. The expired
    // certificate is valid from two days ago until one day ago, in seconds relative to now. The
    // reasons are UTF-8, so the error is converted before comparing.
    const struct {
        const char* name;
        TlsIdentity identity;
        std::string caFile;
        std::string reason;
    } cases[] = {
        {"the system's store alone", ca.Issue({}, {"127.0.0.1"}), "", "证书不受信任"},
        {"another CA's file", ca.Issue({}, {"127.0.0.1"}), otherCaFile, "证书不受信任"},
        {"a certificate of another host", ca.Issue({"sms.example.test"}, {}), caFile, "证书与主机名不符"},
        {"an expired certificate", ca.Issue({}, {"127.0.0.1"}, -2 * 86400, -86400), caFile, "证书已过期或尚未生效"},
        {"a CA file that is not there", ca.Issue({}, {"127.0.0.1"}), dir + "/missing.pem",
         "CA文件无法读取 (" + dir + "/missing.pem)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpStub stub(c.identity);
        // The client connects to the tap's port and the tap to the stub's, so the tap sees exactly
        // what the client put on the wire.
        ByteTap tap(stub.port());
        for (bool post : {false, true}) {
            Request req("https://127.0.0.1:" + std::to_string(tap.port()), 80);
            req.SetSecurity({c.caFile, "secret"});
            req.SetObject(post ? "user.do" : "smsrecv.do?operateType=recv&content=plain");
            req.AddField("pwd", "plain");
            EXPECT_FALSE(post ? req.HttpPost() : req.HttpGet());
            const std::string error = GbkToUtf8(req.GetError());
            // Only the start is compared, because further detail may follow the reason.
            EXPECT_EQ(error.rfind("HTTPS证书验证失败: 127.0.0.1: " + c.reason, 0), 0u) << error;
            EXPECT_TRUE(req.LinkRefused());
        }
        EXPECT_EQ(stub.RequestCount(), 0u);
        // Every connection that carried anything began a TLS handshake, and nothing of the
        // request was ever in clear.
        for (const std::string& bytes : tap.ClientBytes()) {
            if (bytes.empty())
                continue;
            // A TLS record begins with its type, 0x16 for a handshake, and then the major version
            // byte 0x03.
            EXPECT_EQ(bytes.substr(0, 2), "\x16\x03");
            // The word "plain" is in the GET's query and in the POST's pwd field, so this one
            // search covers both methods.
            EXPECT_EQ(bytes.find("plain"), std::string::npos);
            EXPECT_EQ(bytes.find("smsrecv"), std::string::npos);
        }
    }
}

namespace {

// https_proxy names the proxy while it lives; what it was comes back after.
class HttpsProxyVariable {
public:
    // Both spellings are saved and cleared, so an upper-case value from the surrounding
    // environment can't compete with the lower-case one set here.
    explicit HttpsProxyVariable(int port)
    {
        for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
            const char* old = std::getenv(name);
            // An optional keeps "not set" apart from "set to an empty string", so the destructor
            // can restore either. The copy must be made before unsetenv, which may invalidate the
            // pointer.
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    }
    ~HttpsProxyVariable()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace

// Behind an HTTPS proxy the service's certificate is judged as without one: the proxy's
// "200 Connection established" is not the service's answer.
TEST_F(Https, BehindAProxyTheServiceCertificateIsJudgedAndTheProxysAnswerIsNotTheServices)
{
    TestCa proxyCa("Intercepting Proxy CA");
    // The host name need not resolve: the client passes it to the proxy in the CONNECT line, and
    // the proxy connects to the port given by tunnelTo.
    HttpStub service(ca.Issue({"sms.example.test"}, {}));
    HttpStub interceptor(proxyCa.Issue({"sms.example.test"}, {}));
    // Both interception and a refused tunnel fail, but only the first is a refused link: there the
    // certificate was seen and rejected, while a 403 from the proxy ends the attempt before any
    // certificate appears.
    const struct {
        const char* name;
        int tunnelTo;
        std::string reply;
        bool ok;
        std::string error;  // the start of it
        bool refused;
    } cases[] = {
        {"a proxy that relays", service.port(), "HTTP/1.1 200 Connection established\r\n\r\n", true, "", false},
        {"a proxy that intercepts", interceptor.port(), "HTTP/1.1 200 Connection established\r\n\r\n", false,
         "HTTPS证书验证失败: sms.example.test: 证书不受信任 (", true},
        {"a proxy that refuses the tunnel", service.port(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
         false, "Internet发送请求失败", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.ClearRequests();
        interceptor.ClearRequests();
        kavo::test::ConnectProxy proxy(c.tunnelTo, c.reply);
        // Built after the proxy, whose port it needs, and destroyed before it, so the variable
        // never names a proxy that is already gone.
        HttpsProxyVariable variable(proxy.port());
        for (bool post : {false, true}) {
            // The URL has no port, so the https default applies and the stored 80 is ignored; the
            // CONNECT line below must name 443.
            Request req("https://sms.example.test", 80);
            req.SetSecurity({caFile, "secret"});
            req.SetObject(post ? "user.do" : "smsrecv.do?operateType=recv");
            req.AddField("operateType", "check");
            req.AddField("user", "operator");
            req.AddField("pwd", "secret");
            EXPECT_EQ(post ? req.HttpPost() : req.HttpGet(), c.ok) << req.GetDetail();
            const std::string error = GbkToUtf8(req.GetError());
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            EXPECT_EQ(req.LinkRefused(), c.refused);
            if (c.ok) {
                EXPECT_EQ(req.GetResponse(), post ? "OK" : "ok");
            }
        }
        const auto connects = proxy.Connects();
        // One CONNECT for the GET and one for the POST, so a failed attempt is not repeated.
        ASSERT_EQ(connects.size(), 2u);
        EXPECT_EQ(connects[0], "CONNECT sms.example.test:443 HTTP/1.1");
        EXPECT_EQ(service.RequestCount(), c.ok ? 2u : 0u);
        // The interceptor gets no request even when the tunnel leads to it, because the client
        // gives up during the handshake, before sending the request or its password field.
        EXPECT_EQ(interceptor.RequestCount(), 0u);
    }
}
