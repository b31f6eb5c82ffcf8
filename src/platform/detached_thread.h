#pragma once
// A thread that nobody joins: it ends by itself once its work returns.
//
// On Windows this is a native thread rather than a detached std::thread.
// mingw's thread library hands a detached thread's record on to the next
// std::thread when the detach comes after the thread has run to its end,
// while that thread's exit callback still has to run; the callback then
// clears the record under the new thread, which never runs its work (or
// crashes). A thread that is short-lived and detached at once, such as a
// delivery, meets that often in a young process under Wine.

#include <functional>

namespace tavim::platform {

// Starts work on a new thread of its own. False when no thread could be
// started; work is then not run. An exception work throws ends work only.
bool startDetachedThread(std::function<void()> work) noexcept;

}  // namespace tavim::platform
