#include "cli/StationJson.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "cards/CardRecord.h"
#include "cli/Display.h"
#include "record/ResultJson.h"

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

std::string StationJson(const StationState& state, const Options& options,
                        const WriteOutcome& job) {
    const SteadyTime now = std::chrono::steady_clock::now();
    Json ports = Json::array();
    for (const StationState::Port& port : state.ports) {
        const CardStatus& card = port.card;
        std::string adapter = card.facts.description;
        if (!card.facts.serialNumber.empty()) {
            adapter +=
                (adapter.empty() ? "" : " ") + std::string("(") + card.facts.serialNumber + ")";
        }
        Json item = {{"port", card.port},
                     {"label", card.label},
                     {"device", card.device},
                     {"adapter", adapter},
                     {"phase", PhaseText(card)},
                     {"percent", std::floor(card.Fraction() * 1000) / 10},
                     {"seconds_left", nullptr},
                     {"written", card.station ? card.station->written : 0},
                     {"failed", card.station ? card.station->failed : 0},
                     {"last", nullptr},
                     {"again", port.againRefused.empty()},
                     {"again_refused", port.againRefused}};
        if (const auto left = SecondsLeft(card, now)) item["seconds_left"] = std::round(*left);
        if (card.serial) item["serial"] = card.serial->text;  // the number being written
        if (port.last) {
            Json last = Json::object();
            PutResult(last, CardResultFacts(*port.last));
            last["image_sha256"] = job.imageSha256;
            if (port.last->serial) last["serial"] = port.last->serial->text;
            item["last"] = std::move(last);
        }
        ports.push_back(std::move(item));
    }
    const long cards = state.totals.written + state.totals.failed;
    Json document = {
        {"ports", std::move(ports)},
        {"totals",
         {{"written", state.totals.written},
          {"failed", state.totals.failed},
          {"cards_per_hour", std::round(state.cardsPerHour * 10) / 10},
          {"yield", cards > 0 ? Json(std::round(1000.0 * static_cast<double>(state.totals.written) /
                                                static_cast<double>(cards)) /
                                     1000)
                              : Json(nullptr)}}},
        {"image",
         {{"name", options.image},
          {"bytes", job.imageBytes.value_or(0)},
          {"sha256", job.imageSha256}}},
        {"ending", state.ending},
        {"records", state.records}};
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
