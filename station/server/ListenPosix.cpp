#include "station/server/Listen.h"

// SO_REUSEADDR lets a station that just ended be followed at once on its port (its old
// connections linger); it never lets two listen on one port.
void ClaimAddress(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}
