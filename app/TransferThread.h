// The worker thread of a transfer and the window it reports to. The thread is owned here: it is
// joined before Start is enabled again, and before the window goes away.
#pragma once

#include <cstddef>

class TForm1;

// Makes `window` the one that the link's and the transfer's window requests reach.
void InstallTransferWindow(TForm1* window);

// Runs FlashTransfer on a new thread; once it has ended and been joined, Button1 is enabled
// again. False when no thread could be started.
bool StartTransferThread();

// The window is closing: no request reaches it any more, a waiting message box returns, and a
// running worker is asked to close the port and stop, and is joined. When the system keeps the
// worker from ending within a second (a close or a write held up by a stalled line), the
// process ends at once with exit code 0, so that nothing is torn down under a live thread.
void ShutdownTransferWindow();

// Most window requests that waited at one time since the window was made.
std::size_t TransferWindowMostPending();
