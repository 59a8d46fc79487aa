#include <winsock2.h>

#include "station/server/Listen.h"

// On Windows SO_REUSEADDR would let another program take the port over: the address is the
// station's alone.
void ClaimAddress(boost::asio::ip::tcp::acceptor& acceptor) {
    BOOL yes = TRUE;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes);
}
