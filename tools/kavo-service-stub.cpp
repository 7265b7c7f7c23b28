// kavo-service-stub: a stand-in for the service on 127.0.0.1, for the demo and for trying
// the daemon by hand. Accepts one login (user.do) and prints every forwarded message
// (smsrecv.do) as one readable line.
//
//   kavo-service-stub [--port N] [--user NAME] [--password PWD] [--refuse] [--timestamps]
//
// The first line of output is the port it listens on (N, or the one chosen when N is 0).
// With --refuse, forwards are answered with status 500 (the client keeps the message);
// SIGUSR1 switches between refusing and accepting. With --timestamps every forward's line
// begins with the moment it arrived, in seconds since 1970 with microseconds (the
// benchmark's clock). SIGTERM or SIGINT end it.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

#include <httplib.h>

#include "base/program_options.h"
#include "modem/codepage.h"

namespace {

std::mutex g_outLock;

void Print(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_outLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// GBK from the client, shown as UTF-8 on one line.
std::string Readable(const std::string& gbk)
{
    std::string out;
    for (char c : GbkToUtf8(gbk)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

const char kUsage[] =
    "Usage: kavo-service-stub [--port N] [--user NAME] [--password PWD] [--refuse] [--timestamps]\n"
    "A stand-in for the SMS service on 127.0.0.1, for the demo and for trying the client by hand:\n"
    "accepts one login (user.do) and prints every forwarded message (smsrecv.do) as one line.\n"
    "The first line of output is the port it listens on. SIGUSR1 switches between refusing and\n"
    "accepting forwards; SIGTERM or SIGINT end it. Exit code 2 on wrong use.\n"
    "\n"
    "  --port N         listen on port N (default 0: one the system chooses)\n"
    "  --user NAME      the account it accepts (default demo)\n"
    "  --password PWD   its password (default demo)\n"
    "  --refuse         answer forwards with status 500\n"
    "  --timestamps     begin each forward's line with its arrival time (seconds since 1970)\n"
    "  -h, --help       show this help and end\n"
    "      --version    show the version and end\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// Now, as seconds since 1970 with six decimals.
std::string Stamp()
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerHelpOrVersion(argc, argv, "kavo-service-stub", kUsage))
        return 0;
    int port = 0;
    std::string user = "demo";
    std::string password = "demo";
    std::atomic<bool> refuse{false};
    bool timestamps = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue)
            port = std::atoi(argv[++i]);
        else if (arg == "--user" && hasValue)
            user = argv[++i];
        else if (arg == "--password" && hasValue)
            password = argv[++i];
        else if (arg == "--refuse")
            refuse = true;
        else if (arg == "--timestamps")
            timestamps = true;
        else
            return Usage();
    }

    // Signals are taken by one thread; the server's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    httplib::Server server;
    // The client sends GBK: the names and the password are compared in GBK.
    const std::string userGbk = Utf8ToGbk(user);
    const std::string passwordGbk = Utf8ToGbk(password);

    server.Post("/user.do", [&](const httplib::Request& req, httplib::Response& res) {
        auto field = [&](const char* name) { return req.has_file(name) ? req.get_file_value(name).content : std::string(); };
        const bool ok = field("operateType") == "check" && field("user") == userGbk && field("pwd") == passwordGbk;
        Print(std::string("login user=") + Readable(field("user")) + (ok ? " accepted" : " refused"));
        res.set_content(ok ? std::string("OK\n") : Utf8ToGbk("用户名或密码错误\n"), "text/plain");
    });
    server.Get("/smsrecv.do", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string arrived = timestamps ? Stamp() + " " : std::string();
        const std::string line = "user=" + Readable(req.get_param_value("user")) + " mobile="
            + Readable(req.get_param_value("mobile")) + " content=" + Readable(req.get_param_value("content"));
        if (refuse) {
            Print(arrived + "refused " + line);
            res.status = 500;
            res.set_content("refused\n", "text/plain");
            return;
        }
        Print(arrived + line);
        res.set_content("ok", "text/plain");
    });

    if (port == 0)
        port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0) {
        std::fprintf(stderr, "kavo-service-stub: cannot listen on 127.0.0.1\n");
        return 1;
    }
    Print(std::to_string(port));

    std::thread signalThread([&] {
        for (;;) {
            int sig = 0;
            sigwait(&signals, &sig);
            if (sig == SIGUSR1) {
                refuse = !refuse;
                Print(refuse ? "refusing forwards" : "accepting forwards");
                continue;
            }
            server.stop();
            return;
        }
    });
    server.listen_after_bind();
    signalThread.join();
    return 0;
}
