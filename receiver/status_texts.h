// The status lines of the receiving client's starter, receiver and stop, in UTF-8: what the
// threads show, and what the daemon's health reads back from them.
#pragma once

namespace status_text {

inline constexpr char kStarting[] = "短信猫正在启动...";
inline constexpr char kPortBusy[] = "短信猫端口被占用！";
// The port does not set the baud rate of the settings (or its driver did not keep it).
inline constexpr char kRateRefused[] = "短信猫端口不支持所设的波特率！";
// The program that asked for the port still holds it.
inline constexpr char kPortLent[] = "短信猫正在发送！";
inline constexpr char kStarted[] = "短信猫已经启动！";
inline constexpr char kModemOk[] = "短信猫使用正常！";
inline constexpr char kModemBad[] = "短信猫使用不正常,请检查其配置以及连接是否正常！";
inline constexpr char kStopped[] = "短信猫停止工作！";
// The port went away (unplugged); it is looked for every second.
inline constexpr char kPortLost[] = "短信猫连接已断开，正在重新连接...";
// The SIM is locked: no PIN is set, the PIN was refused, or only the PUK unlocks it.
inline constexpr char kPinNeeded[] = "SIM卡需要PIN码";
inline constexpr char kPinWrong[] = "PIN码错误";
inline constexpr char kPukNeeded[] = "SIM卡已被PUK锁定";
// A message that is not forwarded, said once each (its sender follows when it has one).
inline constexpr char kSkippedEmpty[] = "空短信，未转发";
inline constexpr char kSkippedBlocked[] = "屏蔽号码的短信，未转发";
inline constexpr char kSkippedBinary[] = "数据短信（非文本），未转发";
inline constexpr char kSkippedCompressed[] = "压缩短信，无法读取，未转发";
// Said when the forwarder meets it: whether its copy has left the modem is not known then.
inline constexpr char kSkippedStatusReport[] = "短信状态报告，未转发";
// A stored message that stays where it is, said once each (its storage place follows).
inline constexpr char kKeptOutgoing[] = "已发短信，留在存储中";
inline constexpr char kKeptUndecodable[] = "短信无法解码，留在存储中";
// Its read does not show it as listed: not deleted, the next ones are taken (the log line
// adds the command and the modem's answer).
inline constexpr char kKeptReadDiffers[] = "短信读取结果与列表不符，未删除，留在存储中";
// Announced in a storage the modem does not offer to be read (said once).
inline constexpr char kKeptNotOffered[] = "短信猫不提供所通知的存储，未读取，留在存储中";
// A message the modem handed over directly that the journal could not keep: it is not
// acknowledged, so the modem hands it over again or stores it (log line).
inline constexpr char kPushedNotKept[] = "直接送达的短信未能写入日志，未确认，短信猫将重发或存储";
// The same on a modem that waits for no acknowledgement (phase 0): the message exists only in
// memory, and the journal is offered it again until it takes it (log line).
inline constexpr char kPushedHeldInMemory[] = "直接送达的短信未能写入日志，暂存内存，稍后再次写入";
// One whose line is no message (the modem's lines follow; log line).
inline constexpr char kPushedUndecodable[] = "直接送达的短信无法解码，未确认: ";
// A status report handed over directly: acknowledged, never forwarded.
inline constexpr char kPushedReport[] = "短信状态报告，已确认，未转发";
// The modem had switched its new-message indications off (after a missed acknowledgement)
// and they were set again (the command follows; log line).
inline constexpr char kIndicationsSetAgain[] = "短信猫的新短信通知已关闭，已重新设置: ";
// The log line beside a failed start or check of the modem: the command and the modem's
// answer follow ("AT+CNMI=1,1,0,2,1: +CMS ERROR: 303").
inline constexpr char kStepFailed[] = "短信猫命令失败: ";
// The start's commands that the modem took instead of the ones it refused follow
// ("调制解调器使用 AT+CNMI=2,1,0,0,0").
inline constexpr char kModemUses[] = "调制解调器使用 ";
// The device at the port is not the modem this process started there first (another IMEI,
// as after a USB renumbering): it is not read until the program is started again. The log
// line with both IMEIs begins with kOtherModemSeen.
inline constexpr char kOtherModem[] = "端口上已是另一台短信猫，不读取其短信；确认后请重新启动本程序";
inline constexpr char kOtherModemSeen[] = "短信猫的IMEI与首次启动时不同: ";
// The same modem holds another SIM (the IMSIs follow; log line).
inline constexpr char kSimChanged[] = "SIM卡已更换: ";
// A worker thread ended on a failure (what failed follows after ": ").
inline constexpr char kReceiverEnded[] = "短信猫接收线程异常结束";
inline constexpr char kStarterEnded[] = "短信猫启动线程异常结束";
// A worker thread has made no progress for too long (its name follows): the daemon stops
// feeding systemd's watchdog, which restarts it.
inline constexpr char kWorkerStuck[] = "线程无响应，等待看门狗重启: ";

} // namespace status_text
