// The listening socket's claim on its address, before it binds: a port another program (or
// another station) listens on is refused, never shared.
#pragma once

#include <boost/asio/ip/tcp.hpp>

void ClaimAddress(boost::asio::ip::tcp::acceptor& acceptor);
