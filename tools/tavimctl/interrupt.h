#pragma once
// SIGINT and SIGTERM end a command early (watch ends normally on them).

namespace tavimctl {

void installInterruptHandlers();
bool interrupted();

}  // namespace tavimctl
