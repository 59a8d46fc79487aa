// The worker thread of a transfer and the window it reports to.
#pragma once

#include <cstddef>

class TForm1;

// Makes `window` the one that the link's and the transfer's window requests reach.
void InstallTransferWindow(TForm1* window);

// Runs FlashTransfer on a new thread; when it returns, Button1 is enabled again.
// False when no thread could be started.
bool StartTransferThread();

// The window is closing: no request reaches it any more, a waiting message box returns, and a
// running worker is asked to close the port and stop. Waits a short while for it to end.
void ShutdownTransferWindow();

// Most window requests that waited at one time since start-up.
std::size_t TransferWindowMostPending();
