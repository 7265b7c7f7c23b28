// Long messages: the parts of a concatenated SMS are held until the whole group is there and
// then handed on as one message; a group that stays incomplete too long is handed on part by
// part. Records stay in the queue's journal until their delivery is done, so held parts
// survive a restart and are joined then.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "modem/sms_queue.h"

// What the forwarder hands to the service next: the texts in order, under one sender, and
// the records that they stand for (released when every text was taken or filtered out).
struct SmsDelivery {
    std::vector<SmsRecord*> records;
    std::string sender;              // the records' sender (GBK)
    std::vector<std::string> texts;  // GBK; none for a duplicate part that is only released
    bool checkText = true;           // the text rule applies (not to the later parts of an
                                     // incomplete group: only its lowest part is judged)
    bool incomplete = false;         // the first delivery of a group forwarded incomplete
    UserDataKind userData = UserDataKind::Text;  // octets kept as they came, when not text
    size_t sent = 0;                 // texts the service has taken already
};

// Longest text of one forward in GBK bytes: a percent-encoded request line past about 7 KB is
// refused by common servlet containers.
inline constexpr size_t kMaxForwardBytes = 2048;

// GBK text cut into pieces of at most maxBytes bytes, only between characters, in order.
std::vector<std::string> CutBetweenCharacters(const std::string& gbk, size_t maxBytes = kMaxForwardBytes);

class CLongMessages {
public:
    // overdueAfter: how long a group may stay incomplete. rememberedFor: how long after the
    // last part of a group forwarded incomplete a part with its key is taken for a late part
    // of it.
    explicit CLongMessages(std::chrono::seconds overdueAfter = std::chrono::minutes(10),
                           std::chrono::seconds rememberedFor = std::chrono::hours(1));
    CLongMessages(const CLongMessages&) = delete;
    CLongMessages& operator=(const CLongMessages&) = delete;
    // Held records are not freed: they belong to the queue's journal until delivered.
    ~CLongMessages() = default;

    // Takes over a record popped from the queue. A message of its own is ready at once; a
    // part is held until its group is whole (or overdue).
    void Add(SmsRecord* rec, std::time_t now);

    // The next delivery that is ready at now, in the order the deliveries became ready;
    // nothing when none is. With judgeOverdue the groups overdue at now go on part by part
    // first; without it an incomplete group waits whatever its age (its missing part may
    // still be on its way in).
    std::optional<SmsDelivery> Next(std::time_t now, bool judgeOverdue);

    // A delivery that the service did not take (or took in part): it goes first again.
    void PutBack(SmsDelivery delivery);

    // Every record held or ready, handed back (for a program's tests to clean up).
    std::vector<SmsRecord*> TakeAll();

    // When the earliest held group becomes overdue; nothing while no part is held.
    std::optional<std::time_t> NextOverdue() const;

    // Parts held, for tests and the status.
    size_t HeldParts() const;

private:
    // Parts belong together when they come from one sender with one reference of one width
    // and the same number of parts. A part whose number is held already with another text or
    // time stamp begins another text under the same key (references repeat).
    using Key = std::tuple<std::string, int32_t, int32_t, int32_t>;
    struct Group {
        std::map<int32_t, SmsRecord*> parts;  // by sequence number
        std::time_t firstArrival = 0;
    };
    // A group forwarded incomplete: when its latest part came, and the span of its parts'
    // service-centre time stamps (TP-SCTS; 0 while none was readable).
    struct Overdue {
        std::time_t lastArrival = 0;
        std::time_t sentFirst = 0;
        std::time_t sentLast = 0;
        void Take(std::time_t arrival, std::time_t sent);
    };

    // The texts being gathered, in the order they began; several may share a key.
    using Groups = std::multimap<Key, Group>;

    static Key KeyOf(const SmsRecord& rec);
    // The text among [first, last) (the groups of rec's key) that rec belongs to, made when
    // none fits.
    Groups::iterator GroupFor(const SmsRecord& rec, Groups::iterator first, Groups::iterator last);
    void Ready(SmsDelivery delivery);
    void FlushOverdue(std::time_t now);
    void RememberOverdue(const Key& key, const Group& group, std::time_t now);
    // Whether rec, which came at arrival, is a late part of a group forwarded incomplete. A
    // memory that has run out, or whose time stamps show another message, is forgotten.
    bool IsLatePart(const Key& key, const SmsRecord& rec, std::time_t arrival);

    std::chrono::seconds m_overdueAfter;
    std::chrono::seconds m_rememberedFor;
    Groups m_groups;
    std::deque<SmsDelivery> m_ready;
    // Groups already forwarded incomplete: their late parts go on as they come. The newest
    // few hundred are kept, each for a while after its last part.
    std::map<Key, Overdue> m_overdue;
    std::list<Key> m_overdueOrder;
};
