/*
 * Turns result codes into status-line messages and checks the window's inputs before a run. The
 * refusal functions return an empty string when the inputs will do, and the modem check runs the
 * card check first, so a missing port or baud rate is reported before a bad number. The number
 * check and DestinationDigits both allow for one leading plus sign, so an accepted number comes
 * out as digits only.
 */
#include "porttest/run_texts.h"

#include <cstdlib>
#include <string>

QString CardButtonCaption()
{
    return QStringLiteral("卡识读设备  ");
}

QString StopCaption()
{
    return QStringLiteral("停止");
}

QString ScanCardText()
{
    return QStringLiteral("请扫描卡！");
}

QString CardReadText()
{
    return QStringLiteral("读卡成功！");
}

QString OpenResultText(int openResult, bool rateRefused)
{
    // A refused rate outranks the code, so 5 with rateRefused set gives the baud rate message; 0
    // still reports success.
    if (openResult != 0 && rateRefused)
        return QStringLiteral("端口不支持该波特率！");
    switch (openResult) {
    case 0:
        return QStringLiteral("端口打开成功！");
    case 2:
        return QStringLiteral("端口不存在！");
    case 5:
        return QStringLiteral("端口被占用！");
    default:
        return QStringLiteral("端口打开失败！");
    }
}

QString StartCodeText(int startCode)
{
    switch (startCode) {
    case 0:
        return QStringLiteral("短信猫使用正常！发送测试短信。。。");
    case 2:
        return QStringLiteral("选择消息格式命令失败！");
    case 3:
        return QStringLiteral("请检查手机卡是否安装好！");
    case 4:
        return QStringLiteral("新消息提示命令失败！");
    case 5:
        return QStringLiteral("选择消息业务命令失败！");
    case 6:
        return QStringLiteral("呼叫线路识别显示命令失败！");
    case 7:
        return QStringLiteral("信号质量请求命令失败！");
    case 8:
        return QStringLiteral("查询国际国际ID号命令失败，请检查手机卡是否安装好！");
    case 9:
        return QStringLiteral("新短信接收失败！");
    default:
        // 1, and any code that would mean the modem did not answer.
        return QStringLiteral("检查设备是否接好或者波特率设置是否正确！");
    }
}

QString SendResultText(uint8_t sendResult)
{
    return sendResult == 1 ? QStringLiteral("发送成功！") : QStringLiteral("发送失败！");
}

QString CardTestRefusal(const QString& port, const QString& baud)
{
    if (port.isEmpty() || baud.isEmpty())
        return QStringLiteral("短信猫参数不正确!");
    return QString();
}

QString ModemTestRefusal(const QString& port, const QString& baud, const QString& number)
{
    QString refusal = CardTestRefusal(port, baud);
    if (!refusal.isEmpty())
        return refusal;
    if (number.isEmpty())
        return QStringLiteral("请输入手机号码!");
    // The record's destination field holds 15 characters.
    const qsizetype first = number.startsWith(QLatin1Char('+')) ? 1 : 0;
    // The sign counts towards the 15: "+" with 14 digits passes, with 15 it is refused, and "+"
    // alone fails because its size is not above first.
    bool digits = number.size() > first && number.size() <= 15;
    for (qsizetype i = first; digits && i < number.size(); ++i)
        digits = number[i] >= QLatin1Char('0') && number[i] <= QLatin1Char('9');
    if (!digits)
        return QStringLiteral("手机号码不正确!");
    return QString();
}

std::string DestinationDigits(const QString& number)
{
    const QString digits = number.startsWith(QLatin1Char('+')) ? number.mid(1) : number;
    return digits.toStdString();
}

int BaudFromText(const std::string& baudText)
{
    char* end = nullptr;
    const long baud = std::strtol(baudText.c_str(), &end, 10);
    // The whole text must be a number: "9600" gives 9600, "9600x" and "" give 0. The upper bound
    // also catches the value strtol returns on overflow and keeps the cast within int.
    if (end == baudText.c_str() || *end != '\0' || baud <= 0 || baud > 4000000)
        return 0;
    return static_cast<int>(baud);
}
