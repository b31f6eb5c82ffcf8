#pragma once
// How the library's own transports hand over each read's messages at once
// (with in-order delivery): a batch of views into the block the reader
// received them in, on the reader, in stream order.

#include <tavim/iConnection.h>

#include "transport/frame_block.h"

namespace tavim {

using BatchCallback = void (*)(iConnection* source, const FrameBatch& batch, void* context);

}  // namespace tavim
