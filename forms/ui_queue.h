// Hands work from any thread to the UI thread without waiting for it: what the worker
// threads change in a window (status line, captions, enabling). The UI thread carries the
// items out in the order in which they were posted; one posted on the UI thread itself runs
// at once, after every item posted before it. An item checks for itself whether its window
// still exists (a QPointer or the program's window pointer) and does nothing when it is gone.
#pragma once

#include <functional>

namespace UiQueue {

// Requires the application object, which must outlive every thread that posts.
void Post(std::function<void()> item);

// Carries out everything posted so far (UI thread only).
void Drain();

}  // namespace UiQueue
