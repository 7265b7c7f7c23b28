// The modem object: one GSM modem on one serial port as seen by one worker thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem/at_exchange.h"
#include "modem/message_places.h"
#include "modem/pdu_codec.h"
#include "modem/serial_port.h"
#include "modem/signal_quality.h"
#include "modem/sim_identity.h"
#include "modem/sms_queue.h"

// StartModem's codes for a SIM that is locked (receiving client).
constexpr int kStartNeedsPin = 8;    // the SIM asks for its PIN and none is set (or two went unanswered)
constexpr int kStartPinRefused = 9;  // the SIM refused the PIN, now or earlier
constexpr int kStartNeedsPuk = 10;   // three wrong PINs: only the PUK unlocks the SIM
constexpr int kStartDeviceRefused = 11;  // the device check after the probe said no (SetDeviceCheck)
// ReadNewMessages' code for a pass cut short: the modem stopped answering, or is no longer as
// the pass set it (restarted, another storage, not the message listed). It needs a new start.
constexpr int kReadCut = 2;
// The start's new-message indications: stored and announced, status reports likewise.
inline constexpr char kIndicationsSet[] = "AT+CNMI=1,1,0,2,1\r\n";

// The command a start step becomes when the modem refused ours: the values its "=?" answer
// (offered, count bytes) supports that are nearest to ours and keep what the step is for
// ("AT+CNMI=2,1,0,0,0\r\n"). Empty when none does, or for a step that has no such choice.
[[nodiscard]] std::string NegotiatedCommand(std::string_view command, const char* offered, int count);

// A message or status report that the modem handed over directly, as the line framer gives
// it (TS 27.005 3.4.1, PDU mode):
//   +CMT: [<alpha>],<length>\r\n<pdu>\r\n        a message (a flash message, or any with <mt> 2)
//   +CDS: <length>\r\n<pdu>\r\n                 a status report (<ds> 1)
struct PushedPdu {
    bool report = false;   // a "+CDS" head
    bool decoded = false;  // its line is a PDU that decodes as a received message or a status report
    PduFields fields;
    int32_t length = 0;    // what the decoder returned
};
[[nodiscard]] PushedPdu ReadPushed(CSms& sms, std::string_view item);

class CManageMMS {
public:
    CManageMMS();
    CManageMMS(const CManageMMS&) = delete;
    CManageMMS& operator=(const CManageMMS&) = delete;

    void SetParams(const char* portName, int32_t baud, int8_t parity, int8_t byteSize, int8_t stopBits)
    {
        m_port.SetParams(portName, baud, parity, byteSize, stopBits);
    }
    void SetHardwareFlowControl(bool on) { m_port.SetHardwareFlowControl(on); }
    int16_t Open()
    {
        m_selected.clear();
        return m_port.Open();
    }
    // Whether the last Open failed on the baud rate (see CWin32Port::RateRefused).
    bool RateRefused() const { return m_port.RateRefused(); }
    int Close() { return m_port.Close(); }
    bool IsOpen() const { return m_port.IsOpen(); }
    int Write(const void* data, int count) { return m_port.Write(data, count); }
    int Read(void* buffer, int maxCount) { return NoteAnswer(buffer, m_port.Read(buffer, maxCount)); }
    PortWait WaitForInput(int timeoutMs, int wakeFd = -1) { return m_port.WaitForInput(timeoutMs, wakeFd); }
    int ReadWaiting(void* buffer, int maxCount) { return m_port.ReadWaiting(buffer, maxCount); }

    // The answer to a command written with Write: collected until its final result, within a
    // read's span. Returns the count (negative when the port is not open).
    int ReadAnswer(void* buffer, int maxCount);
    // Whether a new-message indication came with an answer (or before a command) since the
    // last call; such an indication never reaches the watch loop. Forgets it.
    [[nodiscard]] bool NewMessageAnnounced();
    // Whether the modem has started afresh since the set-up (echo on again, or a boot line
    // after which the modem has lost what the start set) as the exchanges since the last
    // call saw it. Forgets it.
    [[nodiscard]] bool RestartNoticed();
    // Whether the modem still has what the start set: PDU mode, new-message indications,
    // echo off. Asked after a boot line: some sticks repeat theirs ("^BOOT") while running.
    [[nodiscard]] bool SettingsKept();
    // Notes an answer to command that was read with ReadAnswer: its echo is a sign of a
    // restart.
    void NoteAnswerOf(const char* command, const char* answer, int count)
    {
        if (AnswerEchoes(answer, count, command))
            m_notes.echoed = true;
    }
    // Asked between the messages of a pass and between the probe's attempts: true ends them
    // early, so that a stop need not wait for a slow or silent modem.
    void SetStopCheck(std::function<bool()> stopRequested) { m_stopRequested = std::move(stopRequested); }
    // Told of each line of the modem's answers as it comes: a long pass on a slow modem moves
    // on with every answer, although it ends only after minutes.
    void SetProgressNote(std::function<void()> note) { m_notes.answered = std::move(note); }
    // What the device check says of the modem at the port.
    enum class DeviceAnswer {
        Go,              // the device noted, or the first one
        Refuse,          // another device: the start ends with kStartDeviceRefused
        AskAfterUnlock,  // not told yet: some modems give their IMEI only once the SIM is unlocked
    };
    // Asked in each start right after the probe, before anything of the SIM is touched, and
    // once more after the SIM step where it could not tell (unlocked true) (receiving client).
    // Unset: none.
    void SetDeviceCheck(std::function<DeviceAnswer(bool unlocked)> check) { m_deviceCheck = std::move(check); }
    // The modem's IMEI ("AT+CGSN"); empty when its answer holds none.
    std::string ReadImei();
    // Whether the port went away (unplugged, hung up) since it was last opened.
    bool PortLost() const { return m_port.Lost(); }
    // <rssi> of the last "+CSQ" answer this object has seen (0..31, 99 unknown to the
    // modem); -1 before the first.
    int LastSignalQuality() const { return m_signalQuality; }
    // The SIM's IMSI as the starts read it ("AT+CIMI"); empty until an answer held one. An
    // answer without one keeps the IMSI read before.
    const std::string& Imsi() const { return m_imsi; }
    // Whether the message service the start set is phase 2+ (AT+CSMS=1 taken): a message the
    // modem hands over directly then waits for "AT+CNMA".
    bool AcknowledgesPushed() const { return m_acknowledgesPushed; }
    // The start's setting of new-message indications, sent again when the modem has
    // switched them off.
    const std::string& IndicationsCommand() const { return m_indications; }

    // --- Messages and status reports the modem hands over directly ("+CMT", "+CDS") ---
    // One that the watch read (as the framer gave it); those inside an answer are noted by
    // the exchange. A message is queued (journalled) at once (receiving client); reporting
    // and acknowledging wait for TakePushed.
    void NotePushed(std::string_view item) { m_notes.Push(item); }
    bool PushedWaiting() const { return !m_notes.pushed.empty() || !m_framedPushes.empty(); }
    // Whether this modem has handed anything over directly since this object opened it: it
    // may then switch its indications off when an acknowledgement goes missing.
    bool PushesSeen() const { return m_pushesSeen; }
    // What TakePushed did.
    struct PushedTaken {
        int messages = 0;      // messages queued (journalled unless counted in notKept)
        int notKept = 0;       // of them, not held safely: not acknowledged
        int reports = 0;       // status reports: never queued, acknowledged
        int undecodable = 0;   // items whose line is no message: not acknowledged
        std::string lastUndecodable;
        // An acknowledgement was refused: the modem had stopped waiting for it and may have
        // switched its indications off; they were set again (indicationsRefused: and that
        // was refused too). Messages may have been stored unannounced meanwhile.
        bool indicationsSetAgain = false;
        bool indicationsRefused = false;
    };
    // Each item waiting, in order: a message was decoded and queued (journalled) when its
    // bytes were framed, and is acknowledged with "AT+CNMA" (phase 2+) only when the queue
    // holds it safely; a status report is only acknowledged. The pushes that waited behind an acknowledgement come
    // with its answer and are taken too, a bounded number in all.
    [[nodiscard]] PushedTaken TakePushed();
    // Asks "AT+CNMI?" and sets the start's indications again when the modem has switched
    // <mt> or <ds> off. True when they were set again.
    [[nodiscard]] bool MendIndications();
    // What the modem sent meanwhile, taken before the port closes: a message it handed over
    // may exist nowhere else.
    void TakeWaiting() { ::TakeWaiting(m_port, &m_notes); }
    // Gives bytes read and not used back to the port, for the next exchange.
    void PutBack(std::string_view bytes) { m_port.Unread(bytes.data(), static_cast<int>(bytes.size())); }

    // The start's commands that differ from ours because the modem refused those
    // ("AT+CNMI=2,1,0,0,0", several joined by ", "; "AT+CSMS 未设置" when it refused every
    // message service and the start went on with its own); empty when it took ours.
    const std::string& NegotiatedSteps() const { return m_negotiated; }

    // The step that failed last, for a log line beside the status text: the command and what
    // the modem answered to it ("AT+CNMI=1,1,0,2,1: +CMS ERROR: 303"), PIN and passwords
    // masked. Empty when nothing failed since the last start or pass began.
    const std::string& FailedStep() const { return m_failedStep; }

    // Who the modem and its SIM are: maker, model, firmware, IMEI, ICCID and operator, one
    // short query each (the ICCID in the first of the makers' forms that the modem takes),
    // and the IMSI of the start. What the modem refuses stays empty; once it does not answer
    // at all, nothing more is asked. Asked after a start, never inside one.
    ModemIdentity ReadIdentity();

    // 0 when the modem answered "OK"; after three failed attempts -1 (receiving client) or
    // 1 (port test tool).
    [[nodiscard]] int CheckModem();
    // 0 "OK", 1 an answer without "OK", -1 no answer.
    int ResetModem();
    // 0 when the modem is set up and the stored messages have been read; else the code of
    // the step that failed.
    [[nodiscard]] int StartModem();
    // The SIM's PIN (receiving client) (empty: none). refusedBefore: the SIM refused this PIN already, so it is
    // not sent again. A PIN goes out only when the SIM asks for it; once refused it is never
    // sent again by this object (a SIM locks itself after three wrong ones). A PIN whose
    // answer was lost (silence, a restart, a lost port) ends the start as a modem that does
    // not answer; the next start asks the SIM first, and sends it again at most once more.
    void SetPin(const std::string& pin, bool refusedBefore);
    // Lists, queues, reads and deletes the stored messages (receiving client). 0 after the
    // pass (also one ended by a stop request), 1 when the modem refused "AT+CMGL=0", kReadCut
    // when the pass was cut.
    [[nodiscard]] int ReadNewMessages();
    // The message (or status report) that an indication announced at place: read at once,
    // queued, and deleted from its storage under the queue's rule (receiving client). A
    // report announced at an empty place is looked for in the status-report storage. 0 when
    // done (also for a place found empty or a read refused: the next pass looks again),
    // kReadCut when the modem stopped answering or is not as the read set it.
    [[nodiscard]] int ReadAnnounced(const AnnouncedPlace& place);
    // Sends one message (port test tool): 1 when the modem took it, 0 when it did not.
    [[nodiscard]] uint8_t SendSms(const PduFields& fields);

    // One message of a listing, decoded.
    struct Listed {
        int index = 0;
        PduFields fields;
        int32_t length = 0;  // what the decoder returned
        bool decoded = true;  // false: its PDU line did not decode, and it stays in its storage
        std::string pdu;      // the PDU line as listed (hex)
    };

    // Why a listed message stays in its storage: one that the phone sent (SMS-SUBMIT), one
    // whose PDU does not decode, one whose read does not show it as listed (it is not
    // deleted; the pass goes on with the next), or one announced in a storage the modem does
    // not offer to be read (pdu: the storage's name).
    enum class Kept { Outgoing, Undecodable, ReadDiffers, StorageNotOffered };
    // Told (receiving client) of each listed message that the pass leaves in its storage, at
    // every pass that lists it: simIndex as SmsRecord::simIndex, pdu the line as listed,
    // answer what the modem said where that is why (the read's answer, quoted).
    using KeptNote = void (*)(Kept why, int32_t simIndex, const std::string& pdu, const std::string& answer);
    void SetKeptNote(KeptNote note) { m_keptNote = note; }

private:
    // The PIN step of the start (receiving client): 0 when the SIM is ready (or says nothing
    // of a PIN), else the start's code.
    [[nodiscard]] int UnlockSim();
    // A message storage as the pass reads it: the AT+CPMS command that selects it for reading
    // and deleting, and what its storage indexes become in the queue's records.
    // Own: the pass's storage, selected with all places and listed whatever the modem answered;
    // LookedInto: listed only once the modem selected it and tells it holds something.
    enum class StorageRole { Own, LookedInto };
    struct Storage {
        const char* select;
        const char* name;
        int32_t indexBase;
        StorageRole role;
    };
    static constexpr Storage kSimStorage{"AT+CPMS=\"SM\"\r\n", "SM", 0, StorageRole::Own};
    static constexpr Storage kPhoneStorage{"AT+CPMS=\"ME\"\r\n", "ME", kPhoneMemoryIndexBase, StorageRole::LookedInto};
    static constexpr Storage kModemStorage{"AT+CPMS=\"MT\"\r\n", "MT", kModemStorageIndexBase, StorageRole::Own};
    static constexpr Storage kReportStorage{"AT+CPMS=\"SR\"\r\n", "SR", kReportStorageIndexBase,
                                            StorageRole::LookedInto};

    // A start step refused: its "=?" asked and the nearest command sent. True when the modem
    // took that.
    [[nodiscard]] bool NegotiateStep(const char* command, int waitMs);
    // Adds what the start used instead of ours to NegotiatedSteps.
    void Negotiated(const std::string& used);

    // What this modem's AT+CPMS takes, learned from its refusals and its "=?" answer; forgotten
    // at each start. Until a selection is refused the passes send what they always did.
    struct StorageDialect {
        bool asked = false;       // "AT+CPMS=?" asked since the start
        std::string offered;      // its answer, when it gave the storages of each place
        int places = 3;           // storages a selection may name
        bool firstOnlyRefused = false;  // a selection naming one storage refused: name all places
        bool phoneMemoryRefused = false;  // its own memory refused: not asked again
        std::vector<std::string> firstOnly;  // storages whose full selection was refused
    };
    // Asks "AT+CPMS=?" once per start.
    void LearnStorages();
    // Whether the modem reads storage, as far as it told.
    bool Offers(int place, std::string_view storage) const;
    // "AT+CPMS=..." naming storage for reading and deleting, and the places after it as a pass
    // wants them: writing there too, new messages to the SIM (full), or storage only.
    std::string SelectionOf(std::string_view storage, bool full) const;
    // Selects storage for a listing (all places) or for reads and deletes (the first place);
    // learns from a refusal and sends the form the modem takes (the other form also after
    // silence where afterSilence). The answer in buffer (kListingBufferSize bytes); its count.
    int SelectStorage(const Storage& storage, bool listing, char* buffer, bool afterSilence = false);
    // A storage by name as the passes read it (the SIM for a name none of them has).
    static const Storage& StorageNamed(std::string_view name);

    // How the reads and deletes of a pass ended.
    enum class TakeEnd {
        Done,     // all taken, or the rest left after a refusal for the next pass
        Stopped,  // a stop was requested
        Silent,   // a selection, read or delete went unanswered
        Changed,  // the modem is not as the pass set it: restarted, another storage, another message
        SelectionRefused,  // a storage looked into: the modem refused to select it
        ListingRefused,    // the pass's own storage: its unread listing did not end on "OK"
    };
    // What became of the message at one index.
    enum class AtIndex {
        Deleted,  // it read back as expected, the queue holds it, and the delete was taken
        Left,     // it stays there (read otherwise, refused, not held safely); the pass goes on
        Empty,    // the read shows no message there
        Ended,    // the pass ends as IndexTaken::end says
    };
    struct IndexTaken {
        AtIndex what;
        TakeEnd end = TakeEnd::Done;
    };
    // Whether a message may leave its storage once it reads back: only what the queue holds.
    enum class Removal { Allowed, Withheld };

    // kReadCut for a pass that silence or a changed modem cut, else 0.
    static int CodeOfCut(TakeEnd end);
    // The stored pass of the start and of ReadNewMessages: the modem's own memory (receiving
    // client), then the SIM.
    [[nodiscard]] TakeEnd StoredPass(int pauseMs);
    // Takes messages from storage, for every path: all it lists (place null; the listing's
    // first answer within pauseMs more), or the one an indication placed there.
    [[nodiscard]] TakeEnd TakeFrom(const Storage& storage, const AnnouncedPlace* place, int pauseMs);
    [[nodiscard]] TakeEnd TakeAnnounced(const Storage& storage, const AnnouncedPlace& place);
    // The status reports in their own storage ("SR") listed and taken (receiving client).
    [[nodiscard]] TakeEnd ReportStoragePass();
    // The storage a pass reads the SIM's messages in: the SIM, or "MT" on a modem that reads
    // the SIM only as part of it.
    const Storage& SimPassStorage() const;
    // The modem's own memory ("ME"): its messages taken, new ones sent to the SIM (receiving
    // client).
    [[nodiscard]] TakeEnd PhoneMemoryPass(int pauseMs);
    // Whether the storage a pass selected may be gone: the modem echoes again, or sent a boot
    // line and lost the start's settings.
    [[nodiscard]] bool StorageMayBeLost();
    // The storage that reads and deletes meet, as the modem last confirmed it selected: kept
    // from each selection's answer, forgotten at every sign of a restart (a boot line, an
    // echo), a reset and a new start. Whether it is name, with no such sign since.
    [[nodiscard]] bool KnownSelected(std::string_view name) const;
    void NoteSelection(std::string_view name, const char* answer, int count);
    bool StopRequested() const { return m_stopRequested && m_stopRequested(); }
    // Lists the storage selected: the entries of the unread and the read listing, each index
    // once. Not Ok when the unread listing did not end on "OK".
    [[nodiscard]] ListingEnd ListStorage(int pauseMs, std::vector<Listed>& entries);
    // Queues the entries, then reads and deletes those the queue holds safely.
    [[nodiscard]] TakeEnd TakeListed(const std::vector<Listed>& entries, const Storage& storage);
    // Queues a listed message (receiving client): it may leave its storage once it reads back
    // as listed only when the queue holds it safely. The port test tool keeps nothing and
    // empties the SIM.
    [[nodiscard]] Removal JournalListed(const Listed& entry, const Storage& storage);
    // Selects storage for reads and deletes: nothing when the pass goes on.
    [[nodiscard]] std::optional<TakeEnd> SelectForReads(const Storage& storage);
    // The one way a message leaves its storage: read at index, checked against what the
    // listing showed there (listed; null: a received message that is then queued), and
    // deleted only when the read shows it and the queue holds it safely.
    [[nodiscard]] IndexTaken ReadVerifyDelete(const Storage& storage, int index, const Listed* listed);
    // What an answer of the reads and deletes means for the pass (receiving client): it went
    // unanswered, a restart was seen, or it was refused (the rest stays for the next pass).
    // Nothing when the pass goes on; the port test tool goes on whatever came.
    [[nodiscard]] std::optional<TakeEnd> Judge(const char* command, const char* answer, int count);
    // The answer does not show what the pass set or listed (another storage, another message,
    // a delete not done): the receiving client ends the pass, since the modem is not as the
    // pass set it; the port test tool leaves that message and goes on with the next.
    [[nodiscard]] std::optional<TakeEnd> Unexpected(const char* command, const char* answer, int count);

    // Notes the step that failed (see FailedStep): command and its answer, or why.
    void NoteFailure(std::string_view command, const char* answer, int count)
    {
        m_failedStep = StepText(command, answer, count);
    }
    void NoteFailure(std::string_view command, std::string_view why) { m_failedStep = StepText(command, why); }

    // "AT+CNMA" (or the form with <n> 0, once that was taken instead): true when it was taken.
    [[nodiscard]] bool Acknowledge();
    // Sends IndicationsCommand(); true when it was taken.
    [[nodiscard]] bool SetIndications();
    // A pushed item as it was framed: read, and a message queued at once.
    struct FramedPush {
        std::string item;
        bool report = false;
        bool decoded = false;
        bool kept = false;  // queued safely (a status report: nothing to keep)
    };
    bool TakeFramed(std::string_view item);

    // Keeps the signal quality of a "+CSQ" answer among the count bytes read; returns count.
    int NoteAnswer(const void* answer, int count)
    {
        if (int rssi = SignalQualityIn(static_cast<const char*>(answer), count); rssi >= 0)
            m_signalQuality = rssi;
        return count;
    }

    CWin32Port m_port;
    CSms m_sms;
    int m_signalQuality = -1;
    std::string m_imsi;
    bool m_acknowledgesPushed = false;
    std::string m_negotiated;
    std::string m_indications = kIndicationsSet;
    StorageDialect m_storages;
    std::string m_selected;  // see KnownSelected; empty: not known
    std::vector<std::string> m_toldNotOffered;  // storages announced and not offered, said once
    bool m_pushesSeen = false;
    const char* m_acknowledgement = "AT+CNMA\r\n";
    ExchangeNotes m_notes;
    CSms m_pushedSms;  // decodes pushes in the middle of another exchange's decoding
    std::deque<FramedPush> m_framedPushes;
    bool m_echoStays = false;
    KeptNote m_keptNote = nullptr;
    std::string m_failedStep;
    std::function<bool()> m_stopRequested;
    std::function<DeviceAnswer(bool unlocked)> m_deviceCheck;
    std::string m_pin;
    bool m_pinRefused = false;
    int m_pinsUnanswered = 0;  // PINs sent since the SIM last said READY whose answer was lost
};
