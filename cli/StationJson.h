// The station's state as the API gives it (GET /api/station and the event stream's "station"
// event): made by the station's side, handed to the server as text.
#pragma once

#include <string>

#include "cards/Writer.h"
#include "cli/Options.h"
#include "station/Station.h"

std::string StationJson(const StationState& state, const Options& options, const WriteOutcome& job);
