// The station's bounds on time (--repeat): each name carries its unit, each value the reason for
// it.
#pragma once

#include <chrono>

// --repeat: how often the waiting ports are looked at for a device that was unplugged and comes
// back; a quarter of a second is quicker than a person plugging in the next card.
inline constexpr auto DeviceComeBackLookMs = std::chrono::milliseconds(250);
// --repeat --wait: a port's greeting between cards that ends by itself (its process killed or
// crashed) is started again at once, but not when it was started again less than this ago: a
// fault that ends it at once each time leaves the port waiting for the operator, said so, instead
// of a process started again and again.
inline constexpr auto GreetingRestartAfterMs = std::chrono::milliseconds(1000);
// --repeat: how soon a line from the operator is seen while cards run (the cards' output wakes
// the writer by itself).
inline constexpr auto StationInputLookMs = std::chrono::milliseconds(100);
// --repeat --serve: the page and the API are told what the station is doing this often (and at
// once when a card starts or ends): the tiles move smoothly, and a client costs little.
inline constexpr auto StationStateEveryMs = std::chrono::milliseconds(500);
// --repeat --serve: at the station's end the server's connections are given this long to end; a
// client that holds one longer does not keep the writer from ending.
inline constexpr auto ServerStopWaitMs = std::chrono::milliseconds(2000);
