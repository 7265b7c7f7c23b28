// kavoporttest: the installer's port test tool. One modal window; when it closes the program
// ends at once, so that a test run still working never meets a destroyed object.
#include <QIcon>

#include "base/program_end.h"
#include "forms/application.h"
#include "forms/message_box.h"
#include "porttest/mainform.h"

int main(int argc, char** argv)
{
    // Never destroyed: a run that is still working may post to it until the process ends.
    auto* app = new TApplication(argc, argv);
    TApplication::SetTitle(QStringLiteral("端口测试工具"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kavoporttest.svg")));
    try {
        auto* window = new TMainFormDlg;
        window->exec();
        delete window;
    } catch (...) {
        ShowErrorBox(CurrentExceptionText());
    }
    (void)app;
    EndProgram(0);
}
