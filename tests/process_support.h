// Programs of the suite run as processes in tests: their output collected, their exit
// awaited; and settings databases written as a test needs them.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program as a child process with its two output streams on pipes, and one thread per
// pipe appends what arrives to a string. The strings share one mutex and one condition variable,
// so a test can wait for a text while the program still runs. For the full output, the exit is
// awaited first, then the reader threads are joined, and only then are the strings taken; RunTool
// keeps this order. The other helpers work on files rather than on the process: they prepare a
// settings database before a run, read a file back, or count journal rows.
extern char** environ;

namespace kavo::test {

using namespace std::chrono_literals;

// A running program with its standard output and error collected.
class Process {
public:
    explicit Process(const std::string& program, const std::vector<std::string>& args = {})
    {
        // Close-on-exec keeps these descriptors out of other children, where a stray write end
        // would hold back the end of the pipe. The copies made on 1 and 2 below do not carry the
        // flag, so the program keeps those.
        int out[2], err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The pointers lead into program and args, which outlive the spawn call; the list must end
        // with a null pointer.
        std::vector<char*> argv {const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write ends: a read reports the end only when the last one is
        // closed, and the reader threads would otherwise never finish.
        close(out[1]);
        close(err[1]);
        m_readers.emplace_back([this, fd = out[0]] { Collect(fd, m_out); });
        m_readers.emplace_back([this, fd = err[0]] { Collect(fd, m_err); });
    }

    ~Process()
    {
        // A child already reaped is not signalled, since its pid may by then belong to another
        // process.
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            Wait(10s);
        }
        // A thread still joinable when destroyed ends the whole test program. After JoinReaders
        // the list is empty and this does nothing.
        for (auto& t : m_readers)
            t.join();
    }

    // A pid of 0 (the spawn failed) would name the whole process group.
    void Signal(int sig)
    {
        if (m_pid > 0)
            kill(m_pid, sig);
    }
    pid_t Pid() const { return m_pid; }

    // Exit code, or -1 when it did not end in time (it is then killed).
    int Wait(std::chrono::seconds limit)
    {
        if (m_pid <= 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // WNOHANG gives 0 while the child runs. The call that reaps it also takes its status, so
        // the exit code can be had only once.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                // Reaps the killed child so that no zombie stays; the caller gets -1, not the 137
                // of a SIGKILL.
                waitpid(m_pid, &status, 0);
                m_exited = true;
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        m_exited = true;
        // Death by a signal is told as shells do: SIGTERM (15) gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool WaitForOutput(const std::string& text, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The whole text so far is searched, before the first wait too, so output that came
        // earlier or was split over two reads is found.
        return m_changed.wait_for(guard, limit, [&] { return m_out.find(text) != std::string::npos; });
    }
    bool WaitForError(const std::string& text, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return m_err.find(text) != std::string::npos; });
    }

    // Complete only after Wait (the readers see the end of the pipes).
    std::string Out()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_out;
    }
    std::string Err()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_err;
    }

    // Blocks until both pipes have ended, so the program should be finished or killed before.
    void JoinReaders()
    {
        for (auto& t : m_readers)
            t.join();
        m_readers.clear();
    }

private:
    void Collect(int fd, std::string& into)
    {
        char buf[4096];
        ssize_t n;
        // An interrupted read is tried again; 0 is the end of the pipe. The lock is taken only to
        // append, not during a blocking read.
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n <= 0)
                continue;
            std::lock_guard<std::mutex> guard(m_lock);
            into.append(buf, static_cast<size_t>(n));
            m_changed.notify_all();
        }
        close(fd);
    }

    pid_t m_pid = -1;
    // Set once the child has been reaped, not merely when it was told to stop.
    bool m_exited = false;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_out, m_err;
    std::vector<std::thread> m_readers;
};

struct Row {
    std::string username = "operator";
    std::string pwd = "secret";
    std::string serverip = "127.0.0.1";
    std::string port = "80";
    int flg = 1;
    std::string com = "/dev/ttyUSB0";
    std::string botelu = "9600";
};

// Writes row into the settings database at path (a fresh copy of the empty one); without a
// row the table is left empty.
inline void WriteSettingsRow(const std::string& path, const std::optional<Row>& row)
{
    // Whatever stood at path is replaced. A failed ASSERT below leaves only this function; the
    // calling test goes on.
    std::filesystem::copy_file(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb", path,
                               std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // The UPDATE has no WHERE and inserts nothing, so it counts on the template already holding a
    // row.
    const char* sql = row ? "UPDATE S_User SET username=?1, pwd=?2, serverip=?3, port=?4, flg=?5, com=?6, botelu=?7"
                          : "DELETE FROM S_User";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK);
    if (row) {
        sqlite3_bind_text(stmt, 1, row->username.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, row->pwd.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, row->serverip.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 4, row->port.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 5, row->flg);
        sqlite3_bind_text(stmt, 6, row->com.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 7, row->botelu.c_str(), -1, SQLITE_TRANSIENT);
    }
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// A program run to its end.
struct ToolRun {
    int exit = -1;
    std::string out;
    std::string err;
};

inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::seconds limit = std::chrono::seconds(60))
{
    Process process(program, args);
    ToolRun run;
    // Waiting comes first because it has a limit: a program that hangs is killed, its pipe ends
    // close, and the join can finish. Joining first could block without end.
    run.exit = process.Wait(limit);
    process.JoinReaders();
    run.out = process.Out();
    run.err = process.Err();
    return run;
}

// Bytes come back unchanged; a file that cannot be opened gives an empty string.
inline std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows of the message journal (smsqueue.db) at path; -1 when it cannot be read.
inline int JournalRows(const std::string& path)
{
    sqlite3* db = nullptr;
    int rows = -1;
    // Read-only, so a missing journal is not created by looking at it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM queue;", -1, &stmt, nullptr) == SQLITE_OK
            && sqlite3_step(stmt) == SQLITE_ROW)
            rows = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
    }
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close(db);
    return rows;
}

} // namespace kavo::test
