// kavoporttest: the installer's port test tool. One window; when it closes the program
// ends at once, so that a test run still working never meets a destroyed object.
#include <QIcon>

#include "base/program_end.h"
#include "base/program_options.h"
#include "forms/application.h"
#include "forms/main_window.h"
#include "forms/message_box.h"
#include "porttest/mainform.h"

namespace {

const char kUsage[] =
    "Usage: kavoporttest [--help] [--version]\n"
    "The installer's port test tool: checks a GSM modem on a serial port and sends a test\n"
    "message to a number you type, or reports the card frames that a card reader sends.\n"
    "It keeps no settings; the port must not be in use (stop kavosmsd, or use kavo-handover).\n"
    "\n"
    "  -h, --help     show this help and end\n"
    "      --version  show the version and end\n"
    "Qt's own options (-platform, -display …) are taken as usual.\n"
    "Environment: KAVO_PORT_LINKS, a folder whose links are listed as ports too.\n";

}  // namespace

int main(int argc, char** argv)
{
    // Answered before the application object exists, so that it works without a display.
    if (AnswerHelpOrVersion(argc, argv, "kavoporttest", kUsage))
        return 0;
    // Never destroyed: a run that is still working may post to it until the process ends.
    auto* app = new TApplication(argc, argv);
    TApplication::SetTitle(QStringLiteral("端口测试工具"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kavoporttest.svg")));
    try {
        auto* window = new TMainFormDlg;
        RunMainWindow(*window);
        delete window;
    } catch (...) {
        ShowErrorBox(CurrentExceptionText());
    }
    (void)app;
    EndProgram(0);
}
