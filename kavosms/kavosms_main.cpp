// kavosms: the receiving client with windows. The login dialog, then the main window; the
// program ends when the main window has closed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QIcon>

#include "base/program_end.h"
#include "base/program_options.h"
#include "forms/application.h"
#include "forms/main_window.h"
#include "forms/message_box.h"
#include "kavosms/login.h"
#include "kavosms/mainform.h"
#include "modem/at_trace.h"
#include "modem/sms_queue.h"
#include "receiver/global.h"
#include "receiver/handover.h"
#include "receiver/health.h"
#include "receiver/sms_journal.h"
#include "settings/data_dir.h"
#include "settings/datamodul.h"

namespace {

const char kUsage[] =
    "Usage: kavosms [--help] [--version]\n"
    "The receiving client with windows: logs in to the SMS service, then reads the short messages\n"
    "that reach a GSM modem on a serial port and forwards each one to the service.\n"
    "\n"
    "The login dialog is filled from smsdatabase.mdb in the data folder: the program's own\n"
    "folder when it holds that file and may be written, else $XDG_DATA_HOME/kavo\n"
    "(~/.local/share/kavo). Pick the modem's port and baud rate in the main window and press\n"
    "开始. Minimised, the program lives on as its icon in the notification area.\n"
    "Only one receiving client runs at a time; kavo-handover PORT asks it to lend the port.\n"
    "\n"
    "  -h, --help     show this help and end\n"
    "      --version  show the version and end\n"
    "Qt's own options (-platform, -display …) are taken as usual.\n"
    "Environment: KAVO_PORT_LINKS, a folder whose links are listed as ports too;\n"
    "KAVO_TRACE_AT=FILE appends every byte to and from the modem, with its time, to FILE\n"
    "(a new FILE is made 0600; PIN and password masked; message texts and numbers are in it).\n";

}  // namespace

int main(int argc, char** argv)
{
    // Answered before the application object exists, so that it works without a display.
    if (AnswerHelpOrVersion(argc, argv, "kavosms", kUsage))
        return 0;
    // Asked for and not possible: said at once, never a run without the trace.
    if (const char* trace = std::getenv("KAVO_TRACE_AT"); trace && *trace) {
        std::string error;
        if (!at_trace::Open(trace, "kavosms " KAVO_VERSION, &error)) {
            std::fprintf(stderr, "kavosms: KAVO_TRACE_AT: cannot open the AT trace %s\n", error.c_str());
            return 2;
        }
    }
    // Never destroyed: worker threads hand their texts to it until the process ends.
    auto* app = new TApplication(argc, argv);
    (void)app;
    TApplication::SetTitle(QStringLiteral("Kavo短信接收客户端"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kavosms.svg")));
    QApplication::setDesktopFileName(QStringLiteral("kavosms"));
    InstallWindowSinks();

    // One receiving client owns the settings and the port.
    CHandOverListener* listener = nullptr;
    try {
        listener = new CHandOverListener(HandOverSocketPath(true), WindowHandOverHandler);
        ServeHandOverOnUiThread(listener);
    } catch (const EClientRunning&) {
        ShowMessageBox(QStringLiteral("Kavo短信接收客户端已经在运行!"));
        EndProgram(1);
    } catch (...) {
        // Without the socket the client works all the same; no other program can ask for the port.
        ShowErrorBox(CurrentExceptionText());
    }

    try {
        // Settings and journal in one folder: beside the program, else the user's own.
        const DataDirChoice data = DataDirectory();
        if (!data.trouble.empty())
            std::fprintf(stderr, "kavosms: %s\n", data.trouble.c_str());
        DataModule1 = new TDataModule1(data.SettingsPath());
        logindlg = new Tlogindlg();
        logindlg->exec();
        if (AppState.loginOk.load() == 1) {
            auto* window = new TMainFormDlg();
            MainFormDlg = window;
            // Messages kept from an earlier run are forwarded once the modem runs; trouble with
            // the journal shows in the status line.
            AttachQueueJournal(g_smsQueue, data.dir);
            RunMainWindow(*window);
            MainFormDlg = nullptr;
            delete window;
        }
        delete logindlg;
        logindlg = nullptr;
    } catch (...) {
        delete logindlg;
        logindlg = nullptr;
        ShowErrorBox(CurrentExceptionText());
    }
    // A worker thread that ended on a failure said so in the status line; the program's end
    // says it too, as the daemon's does.
    const std::string failure = Health().WorkerFailure();
    if (!failure.empty())
        std::fprintf(stderr, "kavosms: %s\n", failure.c_str());
    EndProgram(failure.empty() ? 0 : 1);
}
