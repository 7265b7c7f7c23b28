// The long-message holder, driven as the forwarder drives it: parts with any header, sender,
// reference, total, sequence number and receipt time, duplicates among them, steps of the
// clock back and forth, and a service that refuses a piece now and then (the delivery is put
// back with the pieces taken so far). At the end the clock jumps a day and everything is
// forwarded. Invariants: every record leaves exactly once, in one finished delivery; a joined
// text is its parts' texts in sequence order under their one sender; each piece goes to the
// service exactly once, at most kMaxForwardBytes long and never cut inside a GBK character; a
// record whose text does not go out is a second copy of a part whose text did.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "receiver/long_messages.h"
#include "fuzz/fuzz_support.h"
#include "modem/codepage.h"

namespace {

std::string TextOf(const SmsRecord& rec)
{
    return std::string(rec.text, static_cast<size_t>(std::clamp<int32_t>(rec.textLength, 0, 511)));
}

std::string SenderOf(const SmsRecord& rec)
{
    return std::string(rec.sender, strnlen(rec.sender, sizeof rec.sender));
}

bool IsSoundPart(const SmsRecord& rec)
{
    return rec.concatTotal >= 1 && rec.concatTotal <= 255 && rec.concatSeq >= 1 && rec.concatSeq <= rec.concatTotal &&
           (rec.concatRefBits == 8 || rec.concatRefBits == 16);
}

// Where the characters of GBK text start: a lead byte 0x81..0xFE with a byte after it is one
// character of two bytes, any other byte one of its own.
std::vector<bool> CharacterStarts(const std::string& gbk)
{
    std::vector<bool> starts(gbk.size() + 1, false);
    for (size_t at = 0; at < gbk.size();) {
        starts[at] = true;
        const auto lead = static_cast<unsigned char>(gbk[at]);
        at += lead >= 0x81 && lead <= 0xFE && at + 1 < gbk.size() ? 2 : 1;
    }
    starts[gbk.size()] = true;
    return starts;
}

bool IsCleanGbk(const std::string& gbk)
{
    return gbk.find('?') == std::string::npos && Utf16ToGbk(GbkToUtf16(gbk)) == gbk;
}

void CheckPieces(const std::string& whole, const std::vector<std::string>& pieces, size_t maxBytes)
{
    std::string joined;
    const std::vector<bool> starts = CharacterStarts(whole);
    const bool clean = pieces.size() > 1 && IsCleanGbk(whole);
    for (const std::string& piece : pieces) {
        FUZZ_CHECK(piece.size() <= maxBytes);
        FUZZ_CHECK(pieces.size() == 1 || !piece.empty());
        joined += piece;
        FUZZ_CHECK(joined.size() <= whole.size() && starts[joined.size()]);
        if (clean)
            FUZZ_CHECK(IsCleanGbk(piece));
    }
    FUZZ_CHECK(joined == whole);
}

using PartKey = std::tuple<std::string, int32_t, int32_t, int32_t, int32_t>;

PartKey PartOf(const SmsRecord& rec)
{
    return {SenderOf(rec), rec.concatRef, rec.concatRefBits, rec.concatTotal, rec.concatSeq};
}

struct Run {
    CLongMessages held{std::chrono::seconds(600)};
    std::time_t now = 1700000000;
    std::time_t latest = now;
    std::vector<SmsRecord*> added;
    std::map<const SmsRecord*, int> left;          // finished deliveries per record
    std::map<const SmsRecord*, bool> textWent;     // the record's text went out
    std::vector<const SmsRecord*> withoutText;     // records that left as second copies

    SmsRecord* MakeRecord(FuzzInput& in)
    {
        auto* rec = new SmsRecord;
        static const char* const kSenders[] = {"8613912345678", "13800138000", "10086"};
        const uint8_t s = in.Byte();
        const std::string sender = s < 3 ? kSenders[s] : in.Bytes(s % 22);
        std::memcpy(rec->sender, sender.data(), std::min(sender.size(), sizeof rec->sender - 1));
        const uint8_t shape = in.Byte();
        rec->concatRefBits = shape & 1 ? 16 : 8;
        if ((shape & 6) == 6)
            rec->concatRefBits = in.Byte();  // no sound width: a message of its own
        rec->concatRef = static_cast<int32_t>(in.Number(rec->concatRefBits == 16 ? 2 : 1));
        rec->concatTotal = in.Byte() % 6;
        if (shape & 8)
            rec->concatTotal = in.Byte();
        rec->concatSeq = in.Byte() % 7;
        if (shape & 16)
            rec->concatSeq = static_cast<int32_t>(in.Number(4));
        if (rec->concatTotal == 0)
            rec->concatRef = rec->concatRefBits = rec->concatSeq = 0;
        // Read off the SIM some minutes ago or later, now, or at a time that is none.
        const uint8_t when = in.Byte();
        if (when < 200) {
            const std::time_t at = now + (static_cast<int>(when) - 100) * 30;
            std::tm local{};
            localtime_r(&at, &local);
            std::strftime(rec->receiptTime, sizeof rec->receiptTime, "%Y%m%d%H%M%S", &local);
        } else if (when < 250) {
            const std::string junk = in.Bytes(when % 16);
            std::memcpy(rec->receiptTime, junk.data(), junk.size());
        }
        const size_t length = in.Byte() | (shape & 32 ? 256 : 0);
        const std::string text = in.Bytes(std::min<size_t>(length, 511));
        std::memcpy(rec->text, text.data(), text.size());
        rec->textLength = static_cast<int32_t>(text.size());
        if (shape & 64)
            rec->textLength = static_cast<int32_t>(in.Number(2)) - 1000;  // a length from elsewhere
        return rec;
    }

    void Finish(const SmsDelivery& d)
    {
        FUZZ_CHECK(!d.records.empty());
        FUZZ_CHECK(d.sent == d.texts.size());
        for (const SmsRecord* rec : d.records) {
            ++left[rec];
            FUZZ_CHECK(SenderOf(*rec) == d.sender);
        }
        if (d.texts.empty()) {
            // A second copy of a part: it leaves without its text.
            FUZZ_CHECK(d.records.size() == 1 && IsSoundPart(*d.records[0]));
            withoutText.push_back(d.records[0]);
            return;
        }
        std::string whole;
        for (const std::string& piece : d.texts)
            whole += piece;
        std::string parts;
        for (const SmsRecord* rec : d.records) {
            parts += TextOf(*rec);
            FUZZ_CHECK(!textWent[rec]);
            textWent[rec] = true;
        }
        FUZZ_CHECK(whole == parts);
        CheckPieces(whole, d.texts, kMaxForwardBytes);
        if (d.records.size() > 1) {
            // Joined: the whole group, one of each sequence number, in order.
            const SmsRecord& first = *d.records[0];
            FUZZ_CHECK(static_cast<int32_t>(d.records.size()) == first.concatTotal);
            for (size_t i = 0; i < d.records.size(); ++i) {
                const SmsRecord& part = *d.records[i];
                FUZZ_CHECK(IsSoundPart(part));
                FUZZ_CHECK(part.concatSeq == static_cast<int32_t>(i) + 1);
                FUZZ_CHECK(part.concatRef == first.concatRef && part.concatRefBits == first.concatRefBits &&
                           part.concatTotal == first.concatTotal);
            }
        } else {
            FUZZ_CHECK(d.texts.size() == 1);
        }
    }

    // Forwards what is ready; refuseAt counts pieces until the service refuses one (0: never).
    // Overdue groups are judged only when judge (the receiver's first pass has run).
    void Forward(int refuseAt, bool judge)
    {
        while (std::optional<SmsDelivery> next = held.Next(now, judge)) {
            SmsDelivery d = std::move(*next);
            FUZZ_CHECK(d.sent <= d.texts.size());
            while (d.sent < d.texts.size()) {
                if (refuseAt > 0 && --refuseAt == 0) {
                    held.PutBack(std::move(d));
                    return;
                }
                ++d.sent;
            }
            Finish(d);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    Run run;
    while (!in.Empty() && run.added.size() < 400) {
        const uint8_t op = in.Byte();
        switch (op % 5) {
        case 0:
        case 1: {
            SmsRecord* rec = run.MakeRecord(in);
            run.added.push_back(rec);
            run.held.Add(rec, run.now);
            if (op & 0x80) {  // the same message once more, as a copy of its own
                auto* copy = new SmsRecord(*rec);
                run.added.push_back(copy);
                run.held.Add(copy, run.now);
            }
            break;
        }
        case 2:
            run.now += (static_cast<int>(in.Byte()) - 64) * 20;
            run.latest = std::max(run.latest, run.now);
            break;
        case 3:
            run.Forward((op >> 3) & 7, !(op & 0x40));
            break;
        default: {
            // The cutting alone, with a small bound.
            const size_t maxBytes = 2 + in.Byte() % 40;
            const std::string text = in.Bytes(in.Byte() * 2);
            CheckPieces(text, CutBetweenCharacters(text, maxBytes), maxBytes);
        }
        }
    }
    // A day after the latest time the clock showed everything held is overdue and goes.
    run.now = run.latest + 24 * 3600;
    run.Forward(0, true);
    FUZZ_CHECK(run.held.HeldParts() == 0);
    FUZZ_CHECK(!run.held.NextOverdue());
    const std::vector<SmsRecord*> rest = run.held.TakeAll();
    FUZZ_CHECK(rest.empty());
    std::set<PartKey> partsWithText;
    for (const SmsRecord* rec : run.added) {
        FUZZ_CHECK(run.left[rec] == 1);
        if (run.textWent[rec] && IsSoundPart(*rec))
            partsWithText.insert(PartOf(*rec));
    }
    for (const SmsRecord* rec : run.withoutText)
        FUZZ_CHECK(!run.textWent[rec] && partsWithText.count(PartOf(*rec)) == 1);
    for (SmsRecord* rec : run.added)
        delete rec;
    return 0;
}
