// Durable journal of the received-message queue: a SQLite file smsqueue.db next to the
// program, so that no message taken off the SIM is lost when the program ends.
#pragma once

#include <string>

#include "modem/sms_queue.h"

// Opens (or creates) smsqueue.db in dir, loads the records it holds into queue in their
// order and attaches the journal to the queue. When the journal cannot be opened it says so
// once (status line and standard error) and the queue works in memory. Returns true when
// the journal is in use.
bool AttachQueueJournal(CMyDatabase& queue, const std::string& dir);
