#include "receiver/long_messages.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// Late parts of this many groups forwarded incomplete are recognised.
constexpr size_t kOverdueKept = 256;

std::string TextOf(const SmsRecord& rec)
{
    // A record's text is at most 511 bytes, whatever length it claims (as the forwarder judges it).
    const int32_t length = std::clamp<int32_t>(rec.textLength, 0, 511);
    return std::string(rec.text, static_cast<size_t>(length));
}

std::string SenderOf(const SmsRecord& rec)
{
    return std::string(rec.sender, strnlen(rec.sender, sizeof rec.sender));
}

// When the service centre took the part (its TP-SCTS on the local clock); 0 when unreadable.
// Only the distance between two parts' stamps counts, so their time zone does not.
std::time_t SentTime(const SmsRecord& rec)
{
    return ReceiptEpoch(std::string_view(rec.scTime, strnlen(rec.scTime, sizeof rec.scTime)));
}

// The same part received twice: a copy has its text and its service-centre time stamp. A
// part with the same number but another text or stamp is of another message that happens to
// share the reference.
bool SamePart(const SmsRecord& a, const SmsRecord& b)
{
    return TextOf(a) == TextOf(b)
           && std::string_view(a.scTime, strnlen(a.scTime, sizeof a.scTime))
                  == std::string_view(b.scTime, strnlen(b.scTime, sizeof b.scTime));
}

bool IsPart(const SmsRecord& rec)
{
    // The decoder keeps only sound headers; a record from elsewhere is checked again.
    return rec.concatTotal > 0 && rec.concatTotal <= 255 && rec.concatSeq >= 1 && rec.concatSeq <= rec.concatTotal
           && (rec.concatRefBits == 8 || rec.concatRefBits == 16);
}

SmsDelivery Single(SmsRecord* rec, bool checkText)
{
    SmsDelivery d;
    d.records.push_back(rec);
    d.sender = SenderOf(*rec);
    d.texts.push_back(TextOf(*rec));
    d.checkText = checkText;
    d.userData = rec->userData;
    return d;
}

}  // namespace

std::vector<std::string> CutBetweenCharacters(const std::string& gbk, size_t maxBytes)
{
    std::vector<std::string> pieces;
    if (gbk.size() <= maxBytes || maxBytes < 2) {
        pieces.push_back(gbk);
        return pieces;
    }
    size_t start = 0, at = 0;
    while (at < gbk.size()) {
        const auto lead = static_cast<unsigned char>(gbk[at]);
        // A GBK lead byte and its trail byte are one character.
        const size_t width = lead >= 0x81 && lead <= 0xFE && at + 1 < gbk.size() ? 2 : 1;
        if (at + width - start > maxBytes) {
            pieces.push_back(gbk.substr(start, at - start));
            start = at;
        }
        at += width;
    }
    pieces.push_back(gbk.substr(start));
    return pieces;
}

CLongMessages::CLongMessages(std::chrono::seconds overdueAfter, std::chrono::seconds rememberedFor)
    : m_overdueAfter(overdueAfter), m_rememberedFor(rememberedFor)
{
}

void CLongMessages::Overdue::Take(std::time_t arrival, std::time_t sent)
{
    lastArrival = std::max(lastArrival, arrival);
    if (sent == 0)
        return;
    sentFirst = sentFirst == 0 ? sent : std::min(sentFirst, sent);
    sentLast = std::max(sentLast, sent);
}

CLongMessages::Key CLongMessages::KeyOf(const SmsRecord& rec)
{
    return {SenderOf(rec), rec.concatRef, rec.concatRefBits, rec.concatTotal};
}

void CLongMessages::Ready(SmsDelivery delivery)
{
    m_ready.push_back(std::move(delivery));
}

void CLongMessages::Add(SmsRecord* rec, std::time_t now)
{
    if (!IsPart(*rec)) {
        Ready(Single(rec, true));
        return;
    }
    const Key key = KeyOf(*rec);
    // A receipt time ahead of the clock (read before the clock was set back) counts as now:
    // it must not hold the group past its time.
    const std::time_t arrival = ReceiptTime(*rec) ? std::min(ReceiptTime(*rec), now) : now;
    if (IsLatePart(key, *rec, arrival)) {
        // Its group went on without it; the judged part went before.
        Ready(Single(rec, false));
        return;
    }
    const auto [first, last] = m_groups.equal_range(key);
    for (auto it = first; it != last; ++it) {
        const auto held = it->second.parts.find(rec->concatSeq);
        if (held != it->second.parts.end() && SamePart(*held->second, *rec)) {
            // A part that came twice counts once; the copy only leaves the queue.
            SmsDelivery duplicate;
            duplicate.records.push_back(rec);
            duplicate.sender = SenderOf(*rec);
            Ready(std::move(duplicate));
            return;
        }
    }
    const auto group = GroupFor(*rec, first, last);
    Group& parts = group->second;
    if (parts.parts.empty() || arrival < parts.firstArrival)
        parts.firstArrival = arrival;
    parts.parts.emplace(rec->concatSeq, rec);
    if (static_cast<int32_t>(parts.parts.size()) < rec->concatTotal)
        return;

    SmsDelivery whole;
    whole.sender = std::get<0>(key);
    std::string text;
    for (const auto& [seq, part] : parts.parts) {
        whole.records.push_back(part);
        text += TextOf(*part);
        if (part->userData != UserDataKind::Text)
            whole.userData = part->userData;
    }
    whole.texts = CutBetweenCharacters(text);
    m_groups.erase(group);
    Ready(std::move(whole));
}

CLongMessages::Groups::iterator CLongMessages::GroupFor(const SmsRecord& rec, Groups::iterator first,
                                                        Groups::iterator last)
{
    // Of the texts under this key that still lack the part, the one sent closest in time
    // (the oldest of equals); none, or none sent within the span a text's parts keep to: the
    // part begins another text.
    const std::time_t sent = SentTime(rec);
    auto best = last;
    std::time_t bestDistance = 0;
    for (auto it = first; it != last; ++it) {
        if (it->second.parts.count(rec.concatSeq))
            continue;
        std::time_t distance = 0;
        if (sent != 0) {
            std::optional<std::time_t> closest;
            for (const auto& [seq, part] : it->second.parts) {
                const std::time_t other = SentTime(*part);
                const std::time_t apart = other > sent ? other - sent : sent - other;
                if (other != 0 && (!closest || apart < *closest))
                    closest = apart;
            }
            if (closest && *closest > m_overdueAfter.count())
                continue;
            distance = closest.value_or(0);
        }
        if (best == last || distance < bestDistance) {
            best = it;
            bestDistance = distance;
        }
    }
    if (best != last)
        return best;
    return m_groups.emplace_hint(last, KeyOf(rec), Group{});
}

void CLongMessages::RememberOverdue(const Key& key, const Group& group, std::time_t now)
{
    Overdue overdue;
    for (const auto& [seq, part] : group.parts)
        overdue.Take(ReceiptTime(*part) ? std::min(ReceiptTime(*part), now) : group.firstArrival, SentTime(*part));
    const auto [it, added] = m_overdue.insert_or_assign(key, overdue);
    (void)it;
    if (!added)
        return;
    m_overdueOrder.push_back(key);
    if (m_overdueOrder.size() > kOverdueKept) {
        m_overdue.erase(m_overdueOrder.front());
        m_overdueOrder.pop_front();
    }
}

bool CLongMessages::IsLatePart(const Key& key, const SmsRecord& rec, std::time_t arrival)
{
    const auto it = m_overdue.find(key);
    if (it == m_overdue.end())
        return false;
    Overdue& overdue = it->second;
    // References repeat (an 8-bit one soon, and a phone may start its count again): the key
    // stands for the old group only for a while, and only for parts sent about when its
    // parts were.
    const std::time_t sent = SentTime(rec);
    const std::time_t span = m_overdueAfter.count();
    const bool runOut = arrival - overdue.lastArrival >= m_rememberedFor.count();
    const bool otherMessage =
        sent != 0 && overdue.sentFirst != 0 && (sent < overdue.sentFirst - span || sent > overdue.sentLast + span);
    if (runOut || otherMessage) {
        m_overdue.erase(it);
        m_overdueOrder.remove(key);
        return false;
    }
    overdue.Take(arrival, sent);
    return true;
}

void CLongMessages::FlushOverdue(std::time_t now)
{
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        Group& group = it->second;
        if (now - group.firstArrival < m_overdueAfter.count()) {
            ++it;
            continue;
        }
        // Part by part in sequence order; the text rule judges the lowest part only.
        bool first = true;
        for (const auto& [seq, part] : group.parts) {
            SmsDelivery d = Single(part, first);
            d.incomplete = first;
            first = false;
            Ready(std::move(d));
        }
        RememberOverdue(it->first, group, now);
        it = m_groups.erase(it);
    }
}

std::optional<SmsDelivery> CLongMessages::Next(std::time_t now, bool judgeOverdue)
{
    if (judgeOverdue)
        FlushOverdue(now);
    if (m_ready.empty())
        return std::nullopt;
    SmsDelivery d = std::move(m_ready.front());
    m_ready.pop_front();
    return d;
}

void CLongMessages::PutBack(SmsDelivery delivery)
{
    m_ready.push_front(std::move(delivery));
}

std::vector<SmsRecord*> CLongMessages::TakeAll()
{
    std::vector<SmsRecord*> all;
    for (SmsDelivery& d : m_ready)
        all.insert(all.end(), d.records.begin(), d.records.end());
    m_ready.clear();
    for (auto& [key, group] : m_groups)
        for (auto& [seq, part] : group.parts)
            all.push_back(part);
    m_groups.clear();
    return all;
}

std::optional<std::time_t> CLongMessages::NextOverdue() const
{
    std::optional<std::time_t> earliest;
    for (const auto& [key, group] : m_groups) {
        const std::time_t due = group.firstArrival + m_overdueAfter.count();
        if (!earliest || due < *earliest)
            earliest = due;
    }
    return earliest;
}

size_t CLongMessages::HeldParts() const
{
    size_t n = 0;
    for (const auto& [key, group] : m_groups)
        n += group.parts.size();
    return n;
}
