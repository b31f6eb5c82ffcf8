#pragma once
// The library's own transports that hand over each read's messages at once:
// a batch of views into the block the reader received them in, on the
// reader, in stream order. The link asks for it before it sets the data
// callback; messages that came before a callback was set still reach the
// data callback first, one at a time.

#include <tavim/iConnection.h>

#include "transport/frame_block.h"

namespace tavim {

using BatchCallback = void (*)(iConnection* source, const FrameBatch& batch, void* context);

class BatchDelivery {
public:
    // Takes effect with the in-order delivery the connection was opened
    // with; without it the data callback gets each message as before. A
    // null callback turns it off. Close clears it.
    virtual void setBatchCallback(BatchCallback callback, void* context) = 0;

protected:
    ~BatchDelivery() = default;
};

}  // namespace tavim
