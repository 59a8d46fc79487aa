#include "station/server/StationServer.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "cli/Display.h"
#include "station/server/StationPage.h"

namespace {

using Json = nlohmann::ordered_json;

// A request's body: the login form's token and little else ever comes.
constexpr std::size_t MaxBodyBytes = 4096;
// Events a client may have waiting; one that lets more pile up is too slow, and is dropped.
constexpr std::size_t ClientQueueEvents = 256;
// Clients of the event stream at once; more are refused (503) rather than let pile up.
constexpr std::size_t MaxEventClients = 64;
// Connections served at once: each holds a thread, an event client for as long as it reads, an
// idle one until ReadTimeoutSeconds; further ones wait for a thread. Enough for a few hundred
// idle browser tabs beside every event client (a thread that waits costs next to nothing).
constexpr std::size_t IdleConnectionsServed = 256;
constexpr std::size_t ServerThreads = IdleConnectionsServed + MaxEventClients;
// The newest records kept for /api/records (the log has them all).
constexpr std::size_t RecordsKept = 10000;
// An event stream with nothing to say sends a comment this often, so that proxies and the page
// know it is alive.
constexpr auto EventKeepAlive = std::chrono::seconds(15);
// How long a request may take to arrive, and a kept-alive connection may sit idle.
constexpr time_t ReadTimeoutSeconds = 5;

const char* const SessionCookie = "kcw_session";

const char* statusText(int status) {
    switch (status) {
        case 400: return "a malformed request (a POST needs a Content-Length, 0 for no body)";
        case 404: return "no such path: the page is /, the API under /api/";
        case 405: return "method not allowed";
        case 413: return "the request is too large";
        case 414: return "the request's path is too long";
        case 431: return "the request's headers are too large";
        default: return "the request failed";
    }
}

std::string errorBody(const std::string& error) {
    return Json{{"error", error}}.dump() + "\n";
}

void fail(httplib::Response& res, int status, const std::string& error) {
    res.status = status;
    res.set_content(errorBody(error), "application/json");
}

// Equal without telling, by its time, how much of a guess was right.
bool sameSecret(const std::string& a, const std::string& b) {
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return differ == 0;
}

std::string randomHex(std::size_t bytes) {
    std::random_device random;
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned value = random() & 0xFF;
        text += digits[value >> 4];
        text += digits[value & 0xF];
    }
    return text;
}

// One text/event-stream message.
std::string eventText(const char* name, const std::string& data, long id = 0) {
    std::string text = std::string("event: ") + name + "\n";
    if (id > 0) text += "id: " + std::to_string(id) + "\n";
    return text + "data: " + data + "\n\n";
}

// The server's threads. The library's own pool queues every accepted connection without a bound,
// each holding a descriptor; this one has room for as many waiting as it has threads, and past
// that the listener waits before it accepts the next, so that the system's backlog holds the
// rest (and refuses past it) instead of the writer's descriptors, which its cards need.
class BoundedPool : public httplib::TaskQueue {
public:
    explicit BoundedPool(std::size_t threads) : room_(threads) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    void enqueue(std::function<void()> job) override {
        std::unique_lock<std::mutex> lock(mutex_);
        roomLeft_.wait(lock, [&] { return stopping_ || jobs_.size() < room_; });
        if (stopping_) return;  // the server is stopping: the connection goes with the process
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        roomLeft_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // stopping, and nothing left to serve
                job = std::move(jobs_.front());
                jobs_.pop_front();
                roomLeft_.notify_one();
            }
            job();
        }
    }

    const std::size_t room_;
    std::mutex mutex_;
    std::condition_variable ready_, roomLeft_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A reader of the event stream: the events for it, bounded.
struct EventClient {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool dropped = false;  // it lagged, or the server is stopping: its stream ends
};

class HttpStationServer : public StationServer {
public:
    HttpStationServer(const ServeAddress& address, std::string token)
        : address_(address), token_(std::move(token)) {}

    ~HttpStationServer() override {
        if (!Stop(std::chrono::seconds(0)) && thread_.joinable()) thread_.join();
    }

    bool Stop(std::chrono::milliseconds wait) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            for (const auto& client : clients_) Drop(*client);
        }
        server_.stop();
        if (!thread_.joinable()) return true;
        // The listener ends once every connection has ended; one that a client holds open
        // (a request that trickles in) may keep it past `wait`.
        if (listened_.wait_for(wait) != std::future_status::ready) return false;
        thread_.join();
        return true;
    }

    bool Listen(std::string* error) {
        Routes();
        server_.new_task_queue = [] { return new BoundedPool(ServerThreads); };
        server_.set_payload_max_length(MaxBodyBytes);
        server_.set_read_timeout(ReadTimeoutSeconds, 0);
        // One request per connection: a request refused before its body was read (no token, a
        // foreign Origin) must not leave that body to be read as the next request.
        server_.set_keep_alive_max_count(1);
        // A port another program (or another station) listens on is refused, not shared: the
        // library's own options would let two servers share it (SO_REUSEPORT).
        server_.set_socket_options([](socket_t sock) {
            int yes = 1;
#ifdef _WIN32
            ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                         sizeof yes);
#else
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
        });
        const std::string host = address_.host.front() == '['
                                     ? address_.host.substr(1, address_.host.size() - 2)
                                     : address_.host;
        if (host.find(':') != std::string::npos) server_.set_address_family(AF_INET6);
        const bool bound = address_.port == 0
                               ? (port_ = server_.bind_to_any_port(host)) > 0
                               : server_.bind_to_port(host, address_.port);
        if (!bound) {
            *error = "cannot listen on " + address_.host + ":" + std::to_string(address_.port) +
                     " (in use, or not an address of this machine)";
            return false;
        }
        if (address_.port != 0) port_ = address_.port;
        std::promise<void> listened;
        listened_ = listened.get_future();
        thread_ = std::thread([this, done = std::move(listened)]() mutable {
            server_.listen_after_bind();
            done.set_value();
        });
        // A stop asked before the listener has begun would be lost: it begins first.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!server_.is_running() && listened_.wait_for(std::chrono::milliseconds(5)) ==
                                             std::future_status::timeout) {
            if (std::chrono::steady_clock::now() > until) break;
        }
        if (!server_.is_running()) {
            *error = "the server did not begin to listen";
            Stop(std::chrono::seconds(5));
            return false;
        }
        return true;
    }

    int Port() const override { return port_; }

    void Publish(std::string stationJson) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stationJson == station_) return;
        station_ = std::move(stationJson);
        Broadcast(eventText("station", station_));
    }

    void Record(long sequence, std::string recordJson) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A record is one line: its end is not part of the event's data.
        while (!recordJson.empty() && recordJson.back() == '\n') recordJson.pop_back();
        records_.emplace_back(sequence, recordJson);
        if (records_.size() > RecordsKept) records_.pop_front();
        Broadcast(eventText("record", recordJson, sequence));
    }

    std::vector<StationCommand> TakeCommands() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(commands_, {});
    }

private:
    // Called with mutex_ held: never waits for a client.
    void Broadcast(const std::string& text) {
        for (auto it = clients_.begin(); it != clients_.end();) {
            EventClient& client = **it;
            std::lock_guard<std::mutex> lock(client.mutex);
            if (client.queue.size() >= ClientQueueEvents) {
                client.dropped = true;  // it lags: its stream ends, the page reconnects
                client.ready.notify_all();
                it = clients_.erase(it);
                continue;
            }
            client.queue.push_back(text);
            client.ready.notify_all();
            ++it;
        }
    }

    static void Drop(EventClient& client) {
        std::lock_guard<std::mutex> lock(client.mutex);
        client.dropped = true;
        client.ready.notify_all();
    }

    // The Host a browser names this server by, on the loopback address: a page elsewhere whose
    // name was made to lead here (DNS rebinding) names its own.
    bool HostAllowed(const std::string& host) const {
        if (!address_.Loopback()) return true;  // the token guards it
        const std::string port = ":" + std::to_string(port_);
        for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
            if (host == name + port) return true;
        }
        return false;
    }

    bool Authorized(const httplib::Request& req) {
        if (token_.empty()) return true;
        const std::string authorization = req.get_header_value("Authorization");
        const std::string bearer = "Bearer ";
        if (authorization.rfind(bearer, 0) == 0 &&
            sameSecret(authorization.substr(bearer.size()), token_)) {
            return true;
        }
        const std::string cookies = req.get_header_value("Cookie");
        const std::string name = std::string(SessionCookie) + "=";
        for (std::size_t at = cookies.find(name); at != std::string::npos;
             at = cookies.find(name, at + 1)) {
            if (at > 0 && cookies[at - 1] != ' ' && cookies[at - 1] != ';') continue;
            const std::size_t from = at + name.size();
            const std::string value = cookies.substr(from, cookies.find(';', from) - from);
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& session : sessions_) {
                if (sameSecret(value, session)) return true;
            }
        }
        return false;
    }

    // Before any route: the Host, the token, the Origin of a POST.
    httplib::Server::HandlerResponse Admit(const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        const std::string host = req.get_header_value("Host");
        if (!HostAllowed(host)) {
            fail(res, 403, "this server answers to 127.0.0.1:" + std::to_string(port_) +
                               " or localhost:" + std::to_string(port_) + ", not to \"" + host +
                               "\"");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST") {
            const std::string origin = req.get_header_value("Origin");
            if (origin != "http://" + host) {
                fail(res, 403,
                     origin.empty() ? "a POST needs an Origin header naming this server (http://" +
                                          host + ")"
                                    : "the Origin " + origin + " is not this server (http://" +
                                          host + ")");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        const bool open = req.path == "/" || req.path == "/page.css" || req.path == "/page.js" ||
                          req.path == "/api/login";
        if (!open && !Authorized(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            fail(res, 401, "a token is needed: Authorization: Bearer TOKEN, or the page's login");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void Routes() {
        server_.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { return Admit(req, res); });
        // Every error is a JSON body: those of the routes have theirs; the rest (unknown path,
        // a request too large or malformed) get one here.
        server_.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request&, httplib::Response& res) {
                if (res.body.empty()) {
                    res.set_content(errorBody(statusText(res.status)), "application/json");
                }
                return httplib::Server::HandlerResponse::Handled;
            }));
        server_.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                fail(res, 500, "internal error");
            });

        const auto page = [](const char* text, const char* type) {
            return [text, type](const httplib::Request&, httplib::Response& res) {
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; frame-ancestors 'none'; form-action 'self'");
                res.set_header("X-Frame-Options", "DENY");
                res.set_content(text, type);
            };
        };
        Get("/", page(StationPageHtml, "text/html; charset=utf-8"));
        Get("/page.css", page(StationPageStyle, "text/css; charset=utf-8"));
        Get("/page.js", page(StationPageScript, "text/javascript; charset=utf-8"));
        Get("/api/station", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            res.set_content(station_, "application/json");
        });
        Get("/api/records", [this](const httplib::Request& req, httplib::Response& res) {
            long since = 0;
            if (req.has_param("since")) {
                const std::string text = req.get_param_value("since");
                char* end = nullptr;
                since = std::strtol(text.c_str(), &end, 10);
                if (text.empty() || *end != '\0' || since < 0) {
                    return fail(res, 400, "since must be a record's number, 0 or more");
                }
            }
            Json body = {{"records", Json::array()}, {"last", 0}};
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [sequence, record] : records_) {
                if (sequence > since) body["records"].push_back(Json::parse(record));
            }
            if (!records_.empty()) body["last"] = records_.back().first;
            res.set_content(body.dump(), "application/json");
        });
        Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            Events(req, res);
        });
        Post("/api/next", Command(StationCommand::NextCard, "next"));
        Post("/api/stop", Command(StationCommand::Stop, "stop"));
        Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
            Login(req, res);
        });
    }

    // A route, and 405 for every other method on its path.
    template <typename Handler>
    void Get(const char* path, Handler handler) {
        server_.Get(path, handler);
        Others(path, "GET");
    }
    template <typename Handler>
    void Post(const char* path, Handler handler) {
        server_.Post(path, handler);
        Others(path, "POST");
    }
    void Others(const char* path, const char* allowed) {
        const auto refuse = [allowed](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Allow", allowed);
            fail(res, 405, req.method + " is not allowed here; " + allowed + " is");
        };
        if (std::string(allowed) != "GET") server_.Get(path, refuse);
        if (std::string(allowed) != "POST") server_.Post(path, refuse);
        server_.Put(path, refuse);
        server_.Patch(path, refuse);
        server_.Delete(path, refuse);
        server_.Options(path, refuse);
    }

    httplib::Server::Handler Command(StationCommand command, const char* name) {
        return [this, command, name](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.push_back(command);
            }
            res.status = 202;  // the station takes it at its next look, within moments
            res.set_content(Json{{"asked", name}}.dump(), "application/json");
        };
    }

    void Login(const httplib::Request& req, httplib::Response& res) {
        if (token_.empty()) {
            return fail(res, 404, "this station asks for no token");
        }
        std::string given = req.has_param("token") ? req.get_param_value("token") : "";
        if (given.empty()) {
            const Json body = Json::parse(req.body, nullptr, false);
            if (body.is_object() && body.contains("token") && body["token"].is_string())
                given = body["token"].get<std::string>();
        }
        if (!sameSecret(given, token_)) {
            return fail(res, 401, "that is not the station's token");
        }
        const std::string session = randomHex(16);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sessions_.insert(session);
        }
        res.set_header("Set-Cookie",
                       std::string(SessionCookie) + "=" + session +
                           "; HttpOnly; SameSite=Strict; Path=/");
        res.set_content(Json{{"logged_in", true}}.dump(), "application/json");
    }

    // The event stream: the station's state now, the records after Last-Event-ID, then every
    // event as it comes, from a bounded queue.
    void Events(const httplib::Request& req, httplib::Response& res) {
        auto client = std::make_shared<EventClient>();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return fail(res, 503, "the station is ending");
            if (clients_.size() >= MaxEventClients) {
                return fail(res, 503, "too many clients of the event stream");
            }
            // The records since the client's last one (a reconnect), at most half a queue:
            // /api/records has the rest.
            const long since = std::atol(req.get_header_value("Last-Event-ID").c_str());
            if (!station_.empty()) client->queue.push_back(eventText("station", station_));
            const auto first = records_.size() > ClientQueueEvents / 2
                                   ? records_.end() - ClientQueueEvents / 2
                                   : records_.begin();
            for (auto it = first; it != records_.end(); ++it) {
                if (it->first > since)
                    client->queue.push_back(eventText("record", it->second, it->first));
            }
            clients_.push_back(client);
        }
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [client](std::size_t, httplib::DataSink& sink) {
                std::unique_lock<std::mutex> lock(client->mutex);
                client->ready.wait_for(lock, EventKeepAlive,
                                       [&] { return client->dropped || !client->queue.empty(); });
                if (client->dropped) return false;
                if (client->queue.empty()) {
                    lock.unlock();
                    return sink.write(": still here\n\n", 14);
                }
                std::string text;
                while (!client->queue.empty()) {
                    text += client->queue.front();
                    client->queue.pop_front();
                }
                lock.unlock();
                return sink.write(text.data(), text.size());
            },
            [this, client](bool) {
                std::lock_guard<std::mutex> lock(mutex_);
                clients_.erase(std::remove(clients_.begin(), clients_.end(), client),
                               clients_.end());
            });
    }

    const ServeAddress address_;
    const std::string token_;
    httplib::Server server_;
    std::thread thread_;
    std::future<void> listened_;  // ready once the listener has ended
    int port_ = 0;

    std::mutex mutex_;  // guards what follows
    bool stopping_ = false;
    std::string station_;
    std::deque<std::pair<long, std::string>> records_;
    std::vector<StationCommand> commands_;
    std::set<std::string> sessions_;
    std::vector<std::shared_ptr<EventClient>> clients_;
};

}  // namespace

bool ServeAddress::Loopback() const {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::optional<ServeAddress> ParseServeAddress(const std::string& text, std::string* error) {
    ServeAddress address;
    std::string port = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        const bool bracketed = address.host.size() > 2 && address.host.front() == '[' &&
                               address.host.back() == ']';
        if (address.host.empty() ||
            (!bracketed && address.host.find(':') != std::string::npos)) {
            *error = "--serve: \"" + text + "\" is not [ADDR:]PORT (an IPv6 address in brackets)";
            return std::nullopt;
        }
    }
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
        *error = "--serve: \"" + port + "\" is not a port number (0 to 65535)";
        return std::nullopt;
    }
    address.port = static_cast<int>(number);
    return address;
}

std::string ReadToken(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    std::string token;
    if (!file || !std::getline(file, token)) {
        *error = path + ": cannot read the token from it";
        return {};
    }
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    if (token.size() < MinTokenLength) {
        *error = path + ": its first line must be the token, at least " +
                 std::to_string(MinTokenLength) + " characters (for example: head -c 24 " +
                 "/dev/urandom | base64 > " + path + ")";
        return {};
    }
    return token;
}

std::string StationJson(const StationState& state, const Options& options,
                        const WriteOutcome& job) {
    const SteadyTime now = std::chrono::steady_clock::now();
    Json ports = Json::array();
    for (const StationState::Port& port : state.ports) {
        const CardStatus& card = port.card;
        std::string adapter = card.facts.description;
        if (!card.facts.serialNumber.empty()) {
            adapter += (adapter.empty() ? "" : " ") + std::string("(") + card.facts.serialNumber +
                       ")";
        }
        Json item = {{"port", card.port},
                     {"device", card.device},
                     {"adapter", adapter},
                     {"phase", PhaseName(card.phase)},
                     {"percent", std::floor(card.Fraction() * 1000) / 10},
                     {"seconds_left", nullptr},
                     {"written", card.station ? card.station->written : 0},
                     {"failed", card.station ? card.station->failed : 0},
                     {"last", nullptr}};
        if (const auto left = SecondsLeft(card, now)) item["seconds_left"] = std::round(*left);
        if (port.last) {
            item["last"] = {{"result", ResultText(*port.last->result)},
                            {"status", ResultKey(*port.last->result)},
                            {"reason", port.last->reason},
                            {"seconds", std::round(port.last->Seconds() * 1000) / 1000},
                            {"image_sha256", job.imageSha256}};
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
         {{"name", options.image}, {"bytes", job.imageBytes.value_or(0)}, {"sha256", job.imageSha256}}},
        {"ending", state.ending},
        {"records", state.records}};
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<StationServer> StationServer::Start(const ServeAddress& address,
                                                    std::string token, std::string* error) {
    auto server = std::make_unique<HttpStationServer>(address, std::move(token));
    if (!server->Listen(error)) return nullptr;
    return server;
}
