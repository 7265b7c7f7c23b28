// The login check and the forward against the stub service: what they send and how the
// answers are judged.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "modem/codepage.h"
#include "service/sms_auth.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/test_ca.h"

using namespace std::chrono_literals;
using kavo::test::ClosedLoopbackPort;
using kavo::test::HttpStub;
using kavo::test::RawHttpServer;
using kavo::test::RawReply;
using kavo::test::StubReply;

namespace {

// GetResult hands back GBK bytes while this source is UTF-8, so the expected texts are converted
// before they are compared. A plain literal would differ in its bytes even when the wording
// matches.
const std::string kEmptyAnswer = Utf8ToGbk("服务器的响应内容为空");
const std::string kAccepted = Utf8ToGbk("请求成功");
const std::string kSendFailed = Utf8ToGbk("Internet发送请求失败");

// CHttpRequest keeps its timeouts in static state shared by every request in the process.
// Restoring them in the destructor also covers a test that leaves early through an ASSERT, so
// later tests run with the normal values.
struct ShortTimeouts {
    ShortTimeouts() { CHttpRequest::SetTimeouts(2000ms, 1s); }
    ~ShortTimeouts() { CHttpRequest::ResetTimeouts(); }
};

// Builds one multipart section exactly as it goes over the wire. The "--" before the boundary is
// added here, so pass the bare boundary from the header; the value goes in raw and a CRLF ends the
// section. The closing "--boundary--" is left to the caller.
std::string Part(const std::string& boundary, const std::string& name, const std::string& value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value
        + "\r\n";
}

} // namespace

TEST(SmsAuth, CheckUserPostsTheThreeFieldsInNameOrder)
{
    // A raw server is used because the body is compared byte for byte; a parsed view of the fields
    // would hide their order and framing.
    RawHttpServer server;
    server.SetReply(RawReply::Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"));
    CSmsAuth auth("127.0.0.1", server.port());
    const std::string user = "\xD5\xC5\xC8\xFD";  // GBK, sent untouched
    // The outer blanks and the CR LF would vanish if the value were trimmed, and "&" and "=" would
    // turn into %26 and %3D if it were URL-encoded. Either change breaks the body comparison
    // below.
    const std::string pwd = " p&w=d\r\n ";        // not trimmed, not encoded

    EXPECT_TRUE(auth.CheckUser(user, pwd));
    EXPECT_EQ(auth.GetResult(), kAccepted);

    ASSERT_EQ(server.RequestCount(), 1u);
    const auto got = server.Requests()[0];
    const std::string prefix = "multipart/form-data; boundary=";
    // The client picks the boundary, so it has to be read from the request before the expected
    // body can be built.
    const std::string boundary = got.Header("Content-Type").substr(prefix.size());
    EXPECT_EQ(got.RequestLine(), "POST /user.do HTTP/1.1");
    EXPECT_EQ(got.Header("User-Agent"), "OrvAgent/1.0");
    // Comparing the whole body also rules out a fourth field or stray bytes between the sections.
    EXPECT_EQ(got.body, Part(boundary, "operateType", "check") + Part(boundary, "pwd", pwd)
                            + Part(boundary, "user", user) + "--" + boundary + "--\r\n");
}

TEST(SmsAuth, LoginIsCheckedByTheService)
{
    HttpStub stub;
    const std::string user = "\xD5\xC5\xC8\xFD";
    stub.SetUser(user, "secret");
    CSmsAuth auth("127.0.0.1", stub.port());

    EXPECT_TRUE(auth.CheckUser(user, "secret"));
    EXPECT_EQ(auth.GetResult(), kAccepted);
    // The same object is used again, so the refusal text must replace the acceptance left by the
    // first call.
    EXPECT_FALSE(auth.CheckUser(user, "wrong"));
    EXPECT_EQ(auth.GetResult(), kavo::test::kStubLoginRefused);

    const auto got = stub.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/user.do");
    EXPECT_EQ(got[0].Field("operateType"), "check");
    EXPECT_EQ(got[0].Field("user"), user);
    EXPECT_EQ(got[1].Field("pwd"), "wrong");
    EXPECT_EQ(got[1].fields.size(), 3u);
}

namespace {

// One stub answer and what CheckUser, GetResult and IsRefusal must make of it. Rows that leave out
// the last member expect no refusal: successes, HTTP errors and answers without usable words.
struct LoginCase {
    const char* name;
    StubReply reply;
    bool ok;
    std::string result;
    bool refusal = false;  // the service's own words, not a broken answer
};

} // namespace

// Lines end at "\n" alone, so a carriage return stays in the line: "no\r\n..." yields "no\r", and
// "\r\nOK" fails because its first line is "\r", which is not empty. Acceptance needs the first
// two letters to be "ok" in either case, so "OKAY, welcome" passes while "O" and " OK" do not. A
// body of line feeds gives an empty result, unlike an empty body, which has its own message.
TEST(SmsAuth, LoginAnswersAreJudgedByTheirFirstNonEmptyLine)
{
    const std::vector<LoginCase> cases = {
        {"ok", StubReply::Text("ok"), true, kAccepted},
        {"OK", StubReply::Text("OK"), true, kAccepted},
        {"Ok", StubReply::Text("Ok"), true, kAccepted},
        {"oK", StubReply::Text("oK"), true, kAccepted},
        {"more text on the line", StubReply::Text("OKAY, welcome"), true, kAccepted},
        {"later lines ignored", StubReply::Text("ok\r\nerror\r\n"), true, kAccepted},
        {"answer past 64 KiB", StubReply::Text("OK\r\n" + std::string(64 * 1024, 'x')), true, kAccepted},
        {"refusal past 64 KiB", StubReply::Text("no\r\n" + std::string(64 * 1024, 'x')), false, "no\r", true},
        {"empty lines skipped", StubReply::Text("\n\nOk\n"), true, kAccepted},
        {"leading space", StubReply::Text(" OK\r\n"), false, " OK\r", true},
        {"carriage return first", StubReply::Text("\r\nOK"), false, "\r"},
        {"line feeds only", StubReply::Text("\n\n\n"), false, ""},
        {"empty body", StubReply::Text(""), false, kEmptyAnswer},
        {"one letter", StubReply::Text("O"), false, "O", true},
        {"refusal in the service's words", StubReply::Text("\xB4\xED\xCE\xF3\r\nOK"), false, "\xB4\xED\xCE\xF3\r",
         true},
        {"not a 2xx", StubReply::Text("OK", 500), false, Utf8ToGbk("Internet请求失败(StatusCode=500)")},
        {"redirect", StubReply{302, "OK", {{"Location", "/user.do"}}, false}, false,
         Utf8ToGbk("Internet请求失败(StatusCode=302)")},
    };
    HttpStub stub;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.SetDefaultReply("/user.do", c.reply);
        // A new object for each case keeps the result and refusal flag of the previous one out of
        // the checks.
        CSmsAuth auth("127.0.0.1", stub.port());
        EXPECT_EQ(auth.CheckUser("operator", "secret"), c.ok);
        EXPECT_EQ(auth.GetResult(), c.result);
        EXPECT_EQ(auth.IsRefusal(), c.refusal);
    }
    // One request per case shows that failures are not retried and the redirect is not followed;
    // its Location is the same path, so following it would raise this count.
    EXPECT_EQ(stub.RequestCount(), cases.size());
}

TEST(SmsAuth, ForwardQueryIsPercentEncodedInOrder)
{
    RawHttpServer server;
    CSmsAuth auth("127.0.0.1", server.port());
    // The zero byte is appended as a separate string because a literal converted to std::string
    // stops at its first zero. The text mixes query delimiters, control bytes, GBK bytes and the
    // unreserved "-._~", which must stay as they are. A space has to become %20 and a real plus
    // %2B, so the two cannot be confused.
    const std::string content = std::string("a&b=c#d%e+f g\r\nh\xC4\xE3") + "-._~\x7F" + std::string(1, '\0') + "z";

    EXPECT_TRUE(auth.SubmitSms("op er", "+8613912345678", content));
    EXPECT_EQ(auth.GetResult(), "");
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].RequestLine(),
              "GET /smsrecv.do?operateType=recv&user=op%20er&mobile=%2B8613912345678"
              "&content=a%26b%3Dc%23d%25e%2Bf%20g%0D%0Ah%C4%E3-._~%7F%00z HTTP/1.1");
}

TEST(SmsAuth, ForwardReachesTheServiceUnchanged)
{
    // Several of these would alter the request if sent raw: "#top" would start a fragment, and
    // "&user=intruder&mobile=1" would add parameters, which the count of four and the user check
    // below would catch.
    const std::vector<std::string> contents = {
        "a&b=c",
        "#top",
        "100% + 1",
        "line one\r\nline two\nthree",
        "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7",  // GBK "你好，世界"
        "&user=intruder&mobile=1",
        std::string(511, 'x'),
    };
    HttpStub stub;
    CSmsAuth auth("127.0.0.1", stub.port());
    for (const auto& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        // Emptying the log makes the count of one and index 0 refer to the current content.
        stub.ClearRequests();
        ASSERT_TRUE(auth.SubmitSms("operator", "+8613912345678", content)) << auth.GetResult();
        ASSERT_EQ(stub.RequestCount(), 1u);
        const auto got = stub.Requests()[0];
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(got.path, "/smsrecv.do");
        EXPECT_EQ(got.params.size(), 4u);
        EXPECT_EQ(got.Param("operateType"), "recv");
        EXPECT_EQ(got.Param("user"), "operator");
        EXPECT_EQ(got.Param("mobile"), "+8613912345678");
        EXPECT_EQ(got.Param("content"), content);
        EXPECT_FALSE(got.HasParam("pwd"));
        EXPECT_EQ(got.Header("User-Agent"), "OrvAgent/1.0");
    }
}

namespace {

// There is no refusal member here, since the service's words do not decide a forward. A success
// leaves the result empty whatever the body says.
struct ForwardCase {
    const char* name;
    StubReply reply;
    bool ok;
    std::string result;
};

} // namespace

// The status is judged before the body: 500 fails although it says "ok", and the 302 with an empty
// body reports its status code, not the empty-answer text. After that, a 2xx answer needs at least
// one byte, so 204 fails just like an empty 200.
TEST(SmsAuth, ForwardCountsAnyNonEmptyTwoHundredAnswer)
{
    // Needed for the case that never answers, which would otherwise wait out the normal timeouts.
    ShortTimeouts timeouts;
    const std::vector<ForwardCase> cases = {
        {"ok", StubReply::Text("ok"), true, ""},
        {"service's own error words", StubReply::Text("\xB4\xED\xCE\xF3: no such user"), true, ""},
        {"201", StubReply::Text("x", 201), true, ""},
        {"empty body", StubReply::Text(""), false, kEmptyAnswer},
        {"204", StubReply::Text("", 204), false, kEmptyAnswer},
        {"refused", StubReply::Text("ok", 500), false, Utf8ToGbk("Internet请求失败(StatusCode=500)")},
        {"redirect", StubReply{302, "", {{"Location", "/smsrecv.do"}}, false}, false,
         Utf8ToGbk("Internet请求失败(StatusCode=302)")},
        {"never answers", StubReply::Hang(), false, kSendFailed},
    };
    HttpStub stub;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.SetDefaultReply("/smsrecv.do", c.reply);
        CSmsAuth auth("127.0.0.1", stub.port());
        EXPECT_EQ(auth.SubmitSms("operator", "13912345678", "hello"), c.ok);
        EXPECT_EQ(auth.GetResult(), c.result);
    }
    // The hanging case is counted too: its request arrived once and was not sent again after the
    // timeout.
    EXPECT_EQ(stub.RequestCount(), cases.size());
}

// With no connection there is no answer to judge, so login and forward must end in the same text.
TEST(SmsAuth, UnreachableServiceFailsAsSending)
{
    CSmsAuth auth("127.0.0.1", ClosedLoopbackPort());
    EXPECT_FALSE(auth.SubmitSms("operator", "13912345678", "hello"));
    EXPECT_EQ(auth.GetResult(), kSendFailed);
    EXPECT_FALSE(auth.CheckUser("operator", "secret"));
    EXPECT_EQ(auth.GetResult(), kSendFailed);
}

TEST(SmsAuth, PortIsCutToSixteenBits)
{
    HttpStub stub;
    // Each value has its low 16 bits clear, so adding the port changes only the upper half. With
    // port 40000, 0x10000 gives 105536, which cut to 16 bits is 40000 again. Even the largest sum
    // still fits in 32 bits.
    for (unsigned int high : {0x10000u, 0x20000u, 0xFFFF0000u}) {
        CSmsAuth auth("127.0.0.1", static_cast<unsigned int>(stub.port()) + high);
        EXPECT_TRUE(auth.SubmitSms("operator", "13912345678", "hello")) << auth.GetResult();
    }
    EXPECT_EQ(stub.RequestCount(), 3u);
}

TEST(SmsAuth, ResultDescribesOnlyTheLastOperation)
{
    HttpStub stub;
    CSmsAuth auth("127.0.0.1", stub.port());
    EXPECT_FALSE(auth.CheckUser("operator", "wrong"));
    EXPECT_EQ(auth.GetResult(), kavo::test::kStubLoginRefused);
    // The forward must clear the refusal text left by the login before it.
    EXPECT_TRUE(auth.SubmitSms("operator", "13912345678", "hello"));
    EXPECT_EQ(auth.GetResult(), "");
    EXPECT_TRUE(auth.CheckUser("operator", "secret"));
    EXPECT_EQ(auth.GetResult(), kAccepted);

    // The forward is a GET without a body, whatever fields the login left behind.
    const auto got = stub.Requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_EQ(got[1].body, "");
    EXPECT_TRUE(got[1].fields.empty());
    EXPECT_EQ(got[2].Field("pwd"), "secret");
}

// The extras come after content as id, sent and modem, under the same encoding rules: ":" becomes
// %3A, "+" becomes %2B and "&" becomes %26.
TEST(SmsAuth, ExtraFieldsFollowTheOtherParametersEncodedAlike)
{
    RawHttpServer server;
    CSmsAuth auth("127.0.0.1", server.port());
    const SmsExtraFields extra{"0123456789abcdef0123456789abcdef", "2026-12-14T20:00:00+08:00",
                               "\xC2\xA5 modem&1"};

    EXPECT_TRUE(auth.SubmitSms("op", "10086", "hi", extra));
    // Without extras the three parameters are left out altogether, not sent empty, and the values
    // of the previous call are not remembered.
    EXPECT_TRUE(auth.SubmitSms("op", "10086", "hi"));
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].RequestLine(),
              "GET /smsrecv.do?operateType=recv&user=op&mobile=10086&content=hi"
              "&id=0123456789abcdef0123456789abcdef&sent=2026-12-14T20%3A00%3A00%2B08%3A00"
              "&modem=%C2%A5%20modem%261 HTTP/1.1");
    EXPECT_EQ(got[1].RequestLine(), "GET /smsrecv.do?operateType=recv&user=op&mobile=10086&content=hi HTTP/1.1");
}

TEST(SmsAuth, LoginAndForwardGoOverHttpsVerifiedWithThePrivateCa)
{
    kavo::test::TestCa ca;
    char tmpl[] = "/tmp/kavo-auth-ca-XXXXXX";
    // mkdtemp replaces the X's in place, so the array must be writable and holds the folder's real
    // name from here on.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string caFile = std::string(tmpl) + "/ca.pem";
    ca.WriteCert(caFile);
    HttpStub stub(ca.Issue({}, {"127.0.0.1"}));
    // The port is part of the address here, which is why the constructor's port argument is 0 in
    // both objects below.
    const std::string address = "https://127.0.0.1:" + std::to_string(stub.port());

    CSmsAuth auth(address, 0, {caFile, ""});
    EXPECT_TRUE(auth.CheckUser("operator", "secret")) << GbkToUtf8(auth.GetResult());
    EXPECT_FALSE(auth.CheckUser("operator", "wrong"));
    EXPECT_EQ(auth.GetResult(), kavo::test::kStubLoginRefused);
    // A refusal that came over a verified link still counts as the service's own; the failed link
    // further down does not.
    EXPECT_TRUE(auth.IsRefusal());
    EXPECT_TRUE(auth.SubmitSms("operator", "10086", "\xC4\xE3")) << GbkToUtf8(auth.GetResult());
    const auto got = stub.Requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Field("pwd"), "secret");
    EXPECT_EQ(got[2].Param("content"), "\xC4\xE3");

    // Without the CA file the server is not trusted: not the service's refusal, but the
    // host and the reason, and nothing reaches the service.
    CSmsAuth untrusting(address, 0);
    EXPECT_FALSE(untrusting.CheckUser("operator", "secret"));
    EXPECT_FALSE(untrusting.IsRefusal());
    EXPECT_TRUE(untrusting.LinkRefused());
    // rfind with position 0 tests for a prefix. The text after the bracket is left open, so the
    // test does not depend on its wording.
    EXPECT_EQ(GbkToUtf8(untrusting.GetResult()).rfind("HTTPS证书验证失败: 127.0.0.1: 证书不受信任 (", 0), 0u)
        << GbkToUtf8(untrusting.GetResult());
    EXPECT_FALSE(untrusting.SubmitSms("operator", "10086", "hi"));
    // Still the three requests of the first object: both calls of the second one failed before the
    // service saw any request.
    EXPECT_EQ(stub.RequestCount(), 3u);
    std::filesystem::remove_all(tmpl);
}
