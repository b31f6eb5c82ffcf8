#pragma once
// SIGINT and SIGTERM end a command early (watch ends normally on them): the
// commands that wait look at interrupted() at least every 100 ms.

namespace tavimctl {

void installInterruptHandlers();
bool interrupted();

}  // namespace tavimctl
