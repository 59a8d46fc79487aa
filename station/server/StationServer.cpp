#include "station/server/StationServer.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "station/server/ClientBounds.h"
#include "station/server/Listen.h"
#include "station/server/Logins.h"
#include "station/server/RecordPages.h"
#include "station/server/RequestParser.h"
#include "station/server/StationPage.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// The request line and the headers together, their number, and a body (the login form's token
// and little else ever comes).
constexpr RequestLimits Limits{8192, 64, 4096};
// How long a request may take to come whole, from its connection's start to its body's end: a
// client that trickles it in holds its connection no longer, however steadily it sends.
constexpr auto RequestDeadline = 5s;
// How long an answer may take to be taken; and an event stream's every write.
constexpr auto AnswerDeadline = 10s;
// After an answer the server reads (and drops) what the client still sends, so that its end of
// the connection is not reset before it has read the answer; that long and that much at most.
constexpr auto LingerDeadline = 1s;
constexpr std::size_t LingerBytes = 64 * 1024;
// Connections whose request is being read or answered: from one client address, and in all.
// Past either the oldest makes room (ClientBounds).
constexpr std::size_t ConnectionsPerAddress = 64;
constexpr std::size_t Connections = 256;
// Readers of the event stream: from one client address, and in all; past either the oldest
// makes room, so that the page's own stream, the newest, always gets in.
constexpr std::size_t StreamsPerAddress = 4;
constexpr std::size_t Streams = 32;
// What a reader of the event stream may have waiting; one that lets more pile up, or does not
// take a write within AnswerDeadline, lags, and is dropped (the page reconnects).
constexpr std::size_t StreamQueueEvents = 256;
constexpr std::size_t StreamQueueBytes = 512 * 1024;
// A small send buffer for event streams: a reader that stops reading is seen by its deadline
// soon, not after the system has buffered a megabyte for it.
constexpr int StreamSendBuffer = 32 * 1024;
// An event stream with nothing to say sends a comment this often, so that proxies and the page
// know it is alive (and a reader that is gone is found out).
constexpr auto EventKeepAlive = 15s;
// The newest records kept for /api/records (the log has them all), and a page of them.
constexpr std::size_t RecordsKept = 10000;
constexpr std::size_t RecordsPageBytes = 64 * 1024;
// The records an event stream starts with after a reconnect (Last-Event-ID).
constexpr std::size_t RecordsReplayed = StreamQueueEvents / 2;
// Sessions of the login form: how many are open at once (past that the oldest ends) and for
// how long each.
constexpr std::size_t SessionsOpen = 64;
constexpr auto SessionLifetime = 12h;
// After a wrong token an address waits this long before its next login is looked at; this
// many addresses are remembered.
constexpr auto LoginPause = 1s;
constexpr std::size_t LoginAddresses = 4096;

const char* const SessionCookie = "kcw_session";
const char* const PagePolicy =
    // data: images: the tab's icon, drawn by the page as it counts the slots.
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
    "form-action 'self'\r\n"
    "X-Frame-Options: DENY\r\n";

std::string errorBody(const std::string& error) {
    return nlohmann::json{{"error", error}}.dump() + "\n";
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

std::string percentDecoded(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            plain += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            plain += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// The parameters of a query or a form ("a=1&b=2"), decoded.
std::map<std::string, std::string> parameters(std::string_view text) {
    std::map<std::string, std::string> found;
    while (!text.empty()) {
        const std::string_view pair = text.substr(0, text.find('&'));
        text.remove_prefix(std::min(text.size(), pair.size() + 1));
        const std::size_t equals = pair.find('=');
        found.emplace(
            percentDecoded(pair.substr(0, equals)),
            equals == std::string_view::npos ? "" : percentDecoded(pair.substr(equals + 1)));
    }
    return found;
}

// A field of a POST's body: the form's NAME=..., or {"NAME": "..."}; "" when it has none.
std::string formField(const std::string& body, const std::string& name) {
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object()) {
        const auto field = json.find(name);
        return field != json.end() && field->is_string() ? field->get<std::string>() : "";
    }
    const auto form = parameters(body);
    const auto field = form.find(name);
    return field == form.end() ? "" : field->second;
}

// One client's connection, from its accept to its close.
struct Connection {
    Connection(tcp::socket socket, std::uint64_t id, std::string address)
        : stream(std::move(socket)),
          buffer(Limits.headerBytes + Limits.bodyBytes),
          parser(Limits),
          timer(stream.get_executor()),
          id(id),
          address(std::move(address)) {}

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    RequestParser parser;
    net::steady_timer timer;    // a failed login's pause; an event stream's keep-alive
    const std::uint64_t id;     // grows with each accept: the smaller, the older
    const std::string address;  // the peer's
    std::string client;         // the address its bounds count it under (a proxy's X-Forwarded-For)
    bool closed = false;
    // The answer.
    std::string head, body;
    const char* fixedBody = nullptr;  // the page, built in: sent as it is
    std::size_t fixedSize = 0;
    std::size_t lingered = 0;
    // An event stream's events, waiting and being written.
    bool streaming = false, writing = false;
    std::deque<std::shared_ptr<const std::string>> queue, sending;
    std::size_t queued = 0;  // the bytes of both
};
using Ptr = std::shared_ptr<Connection>;

class BeastStationServer final : public StationServer {
public:
    BeastStationServer(const ServeAddress& address, ServeAccess access)
        : address_(address),
          access_(std::move(access)),
          publicHost_(access_.publicOrigin.empty()
                          ? ""
                          : access_.publicOrigin.substr(access_.publicOrigin.find("://") + 3)) {}

    ~BeastStationServer() override { Stop(std::chrono::seconds(2)); }

    bool Listen(std::string* error) {
        std::string host = address_.host == "localhost" ? "127.0.0.1" : address_.host;
        if (host.front() == '[') host = host.substr(1, host.size() - 2);
        error_code ec;
        const tcp::endpoint endpoint(net::ip::make_address(host, ec),
                                     static_cast<unsigned short>(address_.port));
        if (!ec) acceptor_.open(endpoint.protocol(), ec);
        if (!ec) {
            ClaimAddress(acceptor_);
            acceptor_.bind(endpoint, ec);
        }
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            *error = "cannot listen on " + address_.host + ":" + std::to_string(address_.port) +
                     " (in use, or not an address of this machine)";
            return false;
        }
        port_ = acceptor_.local_endpoint().port();
        Accept();
        std::promise<void> ended;
        ended_ = ended.get_future();
        thread_ = std::thread([this, done = std::move(ended)]() mutable {
            Run();
            done.set_value();
        });
        return true;
    }

    bool Stop(std::chrono::milliseconds wait) override {
        if (!thread_.joinable()) return true;
        net::post(io_, [this] {
            stopping_ = true;
            error_code ec;
            acceptor_.close(ec);
            acceptRetry_.cancel();
            const auto all = live_;
            for (const auto& [id, c] : all) Close(c);
        });
        // With every connection and timer ended the loop ends by itself.
        const bool ended = ended_.wait_for(wait) == std::future_status::ready;
        if (!ended) io_.stop();
        thread_.join();
        return ended;
    }

    int Port() const override { return port_; }

    void Publish(std::string stationJson) override {
        std::lock_guard<std::mutex> lock(mailbox_);
        nextStation_ = std::move(stationJson);
        Wake();
    }

    void Record(long sequence, std::string recordJson) override {
        std::lock_guard<std::mutex> lock(mailbox_);
        nextRecords_.emplace_back(sequence, std::move(recordJson));
        Wake();
    }

    std::vector<StationCommand> TakeCommands() override {
        std::lock_guard<std::mutex> lock(mailbox_);
        return std::exchange(commands_, {});
    }

private:
    // The station's side, with mailbox_ held: the server's thread is told once, however much
    // comes before it looks.
    void Wake() {
        if (woken_) return;
        woken_ = true;
        net::post(io_, [this] { TakeMail(); });
    }

    void TakeMail() {
        std::optional<std::string> station;
        std::vector<std::pair<long, std::string>> records;
        {
            std::lock_guard<std::mutex> lock(mailbox_);
            station.swap(nextStation_);
            records.swap(nextRecords_);
            woken_ = false;
        }
        if (station && *station != station_) {
            station_ = std::move(*station);
            Broadcast(std::make_shared<const std::string>(eventText("station", station_)));
        }
        for (auto& [sequence, text] : records) {
            // A record is one line: its end is not part of the event's data.
            while (!text.empty() && text.back() == '\n') text.pop_back();
            Broadcast(std::make_shared<const std::string>(eventText("record", text, sequence)));
            records_.Add(sequence, std::move(text));
        }
    }

    void Run() {
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                // A handler's failure (out of memory, most likely) ends that connection's work,
                // not the server.
                std::fprintf(stderr, "korvex-write: the station's server: %s\n", e.what());
            }
        }
    }

    void Accept() {
        acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
            if (stopping_) return;
            if (ec) {
                // Out of descriptors, most often: try again shortly, not at once in a loop.
                acceptRetry_.expires_after(100ms);
                acceptRetry_.async_wait([this](error_code e) {
                    if (!e && !stopping_) Accept();
                });
                return;
            }
            error_code e;
            const tcp::endpoint peer = socket.remote_endpoint(e);
            if (!e) {
                const auto c = std::make_shared<Connection>(std::move(socket), ++lastId_,
                                                            peer.address().to_string());
                live_.emplace(c->id, c);
                for (const std::uint64_t evicted : connections_.Admit(c->address, c->id)) {
                    Close(evicted);
                }
                Begin(c);
            }
            Accept();
        });
    }

    void Begin(const Ptr& c) {
        c->stream.expires_after(RequestDeadline);  // once: the whole request, not each read
        http::async_read_header(c->stream, c->buffer, c->parser,
                                [this, c](error_code ec, std::size_t) { Header(c, ec); });
    }

    // Whether `ec`, from reading a request, is the client gone (nothing to answer).
    static bool gone(const error_code& ec) {
        return ec == http::error::end_of_stream || ec == http::error::partial_message ||
               ec == net::error::eof || ec == net::error::connection_reset ||
               ec == net::error::operation_aborted || ec == net::error::broken_pipe;
    }

    // A request that could not be read whole: why, as an answer (false: nothing to answer).
    bool Unread(const Ptr& c, const error_code& ec) {
        if (c->closed) return false;
        if (ec == beast::error::timeout || gone(ec)) {
            Close(c);  // a deadline that passed has closed the connection already
        } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
                   ec == error_code(static_cast<int>(RequestError::TooManyHeaderLines),
                                    RequestErrorCategory())) {
            Fail(c, 431,
                 "the request's line and headers are too large (at most " +
                     std::to_string(Limits.headerBytes) + " bytes, " +
                     std::to_string(Limits.headerLines) + " lines)");
        } else if (ec == http::error::body_limit) {
            Fail(c, 413,
                 "the request's body is too large (at most " + std::to_string(Limits.bodyBytes) +
                     " bytes)");
        } else {
            Fail(c, 400, "a malformed request: " + ec.message());
        }
        return true;
    }

    void Header(const Ptr& c, error_code ec) {
        if (ec) {
            Unread(c, ec);
            return;
        }
        if (c->closed) return;
        const HttpRequest& r = c->parser.Request();
        // How the body comes, decided before a byte of it is read.
        if (c->parser.chunked()) {
            return Fail(c, 411, "a body needs a Content-Length (a chunked body is not taken)");
        }
        if (!r.contentEncoding.empty() && !beast::iequals(r.contentEncoding, "identity")) {
            return Fail(
                c, 415,
                "a compressed body is not taken (Content-Encoding: " + r.contentEncoding + ")");
        }
        c->client = ClientOf(*c, r);
        const std::string_view target = r.target;
        const std::string path(target.substr(0, target.find('?')));
        const auto query = parameters(path.size() < target.size() ? target.substr(path.size() + 1)
                                                                  : std::string_view());
        if (query.contains("token")) {
            return Fail(c, 400,
                        "the token goes in the Authorization header or the login form's body, "
                        "never in the address (which logs keep)");
        }
        if (!Admitted(c, path)) return;
        // The two POSTs that read a body: it is read whole (bounded) before they answer.
        const bool login = path == "/api/login";
        if ((login || path == "/api/again") && r.method == "POST" && !c->parser.is_done()) {
            http::async_read(c->stream, c->buffer, c->parser,
                             [this, c, login](error_code e, std::size_t) {
                                 if (e) {
                                     Unread(c, e);
                                 } else if (!c->closed) {
                                     login ? Login(c) : Again(c);
                                 }
                             });
            return;
        }
        Route(c, path, query);
    }

    // The address a client's bounds count it under: the peer's, or, behind the proxy of
    // --public-origin (on this machine), the client the proxy says it serves.
    std::string ClientOf(const Connection& c, const HttpRequest& r) const {
        if (access_.publicOrigin.empty() || r.forwardedFor.empty()) return c.address;
        error_code ec;
        const auto peer = net::ip::make_address(c.address, ec);
        if (ec || !peer.is_loopback()) return c.address;
        std::string last = r.forwardedFor.substr(r.forwardedFor.rfind(',') + 1);
        last.erase(0, last.find_first_not_of(' '));
        return "forwarded " + last;
    }

    // The Host a browser names this server by, on the loopback address: a page elsewhere whose
    // name was made to lead here (DNS rebinding) names its own.
    bool HostAllowed(const std::string& host) const {
        if (!address_.Loopback()) return true;  // the token guards it
        if (!publicHost_.empty() && beast::iequals(host, publicHost_)) return true;
        const std::string port = ":" + std::to_string(port_);
        for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
            if (host == name + port) return true;
        }
        return false;
    }

    bool Authorized(const HttpRequest& r) {
        if (access_.token.empty()) return true;
        const std::string bearer = "Bearer ";
        if (r.authorization.rfind(bearer, 0) == 0 &&
            SameSecret(r.authorization.substr(bearer.size()), access_.token)) {
            return true;
        }
        const std::string name = std::string(SessionCookie) + "=";
        for (std::size_t at = r.cookie.find(name); at != std::string::npos;
             at = r.cookie.find(name, at + 1)) {
            if (at > 0 && r.cookie[at - 1] != ' ' && r.cookie[at - 1] != ';') continue;
            const std::size_t from = at + name.size();
            if (sessions_.Valid(r.cookie.substr(from, r.cookie.find(';', from) - from),
                                LoginClock::now())) {
                return true;
            }
        }
        return false;
    }

    // The Host, the Origin of a POST and the token, before any route (false: answered).
    bool Admitted(const Ptr& c, const std::string& path) {
        const HttpRequest& r = c->parser.Request();
        if (!HostAllowed(r.host)) {
            Fail(c, 403,
                 "this server answers to 127.0.0.1:" + std::to_string(port_) +
                     " or localhost:" + std::to_string(port_) + ", not to \"" + r.host + "\"");
            return false;
        }
        if (r.method == "POST") {
            const bool own = r.origin == "http://" + r.host;
            const bool proxied = !access_.publicOrigin.empty() && r.origin == access_.publicOrigin;
            if (!own && !proxied) {
                const std::string named =
                    "http://" + r.host +
                    (access_.publicOrigin.empty() ? std::string() : " or " + access_.publicOrigin);
                Fail(c, 403,
                     r.origin.empty()
                         ? "a POST needs an Origin header naming this server (" + named + ")"
                         : "the Origin " + r.origin + " is not this server (" + named + ")");
                return false;
            }
        }
        const bool open =
            path == "/" || path == "/page.css" || path == "/page.js" || path == "/api/login";
        if (!open && !Authorized(r)) {
            Fail(c, 401, "a token is needed: Authorization: Bearer TOKEN, or the page's login",
                 "WWW-Authenticate: Bearer\r\n");
            return false;
        }
        return true;
    }

    void Route(const Ptr& c, const std::string& path,
               const std::map<std::string, std::string>& query) {
        const std::string& method = c->parser.Request().method;
        struct Known {
            const char* path;
            const char* method;
        };
        static const Known known[] = {
            {"/", "GET"},
            {"/page.css", "GET"},
            {"/page.js", "GET"},
            {"/api/station", "GET"},
            {"/api/records", "GET"},
            {"/api/events", "GET"},
            {"/api/next", "POST"},
            {"/api/again", "POST"},
            {"/api/stop", "POST"},
            {"/api/login", "POST"},
        };
        const auto found = std::find_if(std::begin(known), std::end(known),
                                        [&](const Known& k) { return path == k.path; });
        if (found == std::end(known)) {
            return Fail(c, 404, "no such path: the page is /, the API under /api/");
        }
        if (method != found->method) {
            return Fail(c, 405, method + " is not allowed here; " + found->method + " is",
                        std::string("Allow: ") + found->method + "\r\n");
        }
        // A Range is not looked at: every answer is whole.
        if (path == "/") return Page(c, StationPageHtml, "text/html; charset=utf-8");
        if (path == "/page.css") return Page(c, StationPageStyle, "text/css; charset=utf-8");
        if (path == "/page.js") return Page(c, StationPageScript, "text/javascript; charset=utf-8");
        if (path == "/api/station") return Answer(c, 200, "application/json", station_);
        if (path == "/api/records") {
            long since = 0;
            if (const auto given = query.find("since"); given != query.end()) {
                char* end = nullptr;
                since = std::strtol(given->second.c_str(), &end, 10);
                if (given->second.empty() || *end != '\0' || since < 0) {
                    return Fail(c, 400, "since must be a record's number, 0 or more");
                }
            }
            return Answer(c, 200, "application/json", records_.Page(since));
        }
        if (path == "/api/events") return Events(c);
        if (path == "/api/login") return Login(c);
        if (path == "/api/again") return Again(c);
        const bool next = path == "/api/next";
        {
            std::lock_guard<std::mutex> lock(mailbox_);
            commands_.push_back(next ? StationCommand::NextCard : StationCommand::Stop);
        }
        // The station takes it at its next look, within moments.
        Answer(c, 202, "application/json",
               nlohmann::json{{"asked", next ? "next" : "stop"}}.dump());
    }

    // "Write this card again" on one slot, named by its port or its label (the body's "port",
    // as a form or JSON). Whether the slot can start a card now is the station's word in the
    // state it last published; the station looks again as it takes the command.
    void Again(const Ptr& c) {
        const std::string name = formField(c->parser.Request().body, "port");
        if (name.empty()) return Fail(c, 400, "name the slot: port=PORT or its label");
        const nlohmann::json state = nlohmann::json::parse(station_, nullptr, false);
        const nlohmann::json* slot = nullptr;
        if (state.is_object() && state.contains("ports") && state["ports"].is_array()) {
            for (const nlohmann::json& port : state["ports"]) {
                if (port.value("port", "") == name ||
                    (!port.value("label", "").empty() && port.value("label", "") == name)) {
                    slot = &port;
                }
            }
        }
        if (!slot) return Fail(c, 404, "no slot is named " + name + " (by its port or label)");
        const std::string port = slot->value("port", "");
        if (!slot->value("again", false)) {
            return Fail(c, 409,
                        port + " cannot start a card now: " + slot->value("again_refused", ""));
        }
        {
            std::lock_guard<std::mutex> lock(mailbox_);
            commands_.push_back({StationCommand::Again, port});
        }
        Answer(c, 202, "application/json",
               nlohmann::json{{"asked", "again"}, {"port", port}}.dump());
    }

    void Login(const Ptr& c) {
        if (access_.token.empty()) return Fail(c, 404, "this station asks for no token");
        const auto now = LoginClock::now();
        const auto wait = failed_.Wait(c->client, now);
        if (wait > LoginClock::duration::zero()) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
            return Fail(c, 429,
                        "a wrong token came from this address moments ago: try again in " +
                            std::to_string(seconds) + " s",
                        "Retry-After: " + std::to_string(seconds) + "\r\n");
        }
        if (!SameSecret(formField(c->parser.Request().body, "token"), access_.token)) {
            failed_.Failed(c->client, now);
            // Answered after the pause, on a timer: nothing else waits.
            c->timer.expires_after(failed_.Pause());
            c->timer.async_wait([this, c](error_code ec) {
                if (!ec && !c->closed) Fail(c, 401, "that is not the station's token");
            });
            return;
        }
        const std::string session = randomHex(16);
        sessions_.Open(session, now);
        const auto lifetime =
            std::chrono::duration_cast<std::chrono::seconds>(sessions_.Lifetime());
        const bool secure = access_.publicOrigin.rfind("https://", 0) == 0;
        Answer(c, 200, "application/json", nlohmann::json{{"logged_in", true}}.dump(),
               std::string("Set-Cookie: ") + SessionCookie + "=" + session +
                   "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                   std::to_string(lifetime.count()) + (secure ? "; Secure" : "") + "\r\n");
    }

    static std::string Head(int status, const std::string& type, std::size_t length,
                            const std::string& extra) {
        const auto reason = http::obsolete_reason(static_cast<http::status>(status));
        return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
               "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
               "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
               "Connection: close\r\n" +
               extra + "\r\n";
    }

    void Fail(const Ptr& c, int status, const std::string& error, const std::string& extra = {}) {
        Answer(c, status, "application/json", errorBody(error), extra);
    }

    void Page(const Ptr& c, const char* text, const char* type) {
        c->fixedBody = text;
        c->fixedSize = std::strlen(text);
        c->head = Head(200, type, c->fixedSize, PagePolicy);
        Send(c);
    }

    void Answer(const Ptr& c, int status, const std::string& type, std::string body,
                const std::string& extra = {}) {
        c->head = Head(status, type, body.size(), extra);
        c->body = std::move(body);
        c->fixedBody = nullptr;
        Send(c);
    }

    void Send(const Ptr& c) {
        const std::array<net::const_buffer, 2> buffers = {
            net::const_buffer(c->head.data(), c->head.size()),
            c->fixedBody ? net::const_buffer(c->fixedBody, c->fixedSize)
                         : net::const_buffer(c->body.data(), c->body.size())};
        c->stream.expires_after(AnswerDeadline);
        net::async_write(c->stream, buffers, [this, c](error_code ec, std::size_t) {
            if (ec || c->closed) return Close(c);
            error_code e;
            c->stream.socket().shutdown(tcp::socket::shutdown_send, e);
            c->buffer.consume(c->buffer.size());
            c->stream.expires_after(LingerDeadline);
            Linger(c);
        });
    }

    void Linger(const Ptr& c) {
        c->stream.async_read_some(c->buffer.prepare(4096), [this, c](error_code ec, std::size_t n) {
            c->lingered += n;
            if (ec || c->closed || c->lingered > LingerBytes) return Close(c);
            Linger(c);
        });
    }

    void Close(std::uint64_t id) {
        if (const auto found = live_.find(id); found != live_.end()) Close(found->second);
    }

    void Close(const Ptr& c) {
        if (c->closed) return;
        c->closed = true;
        c->timer.cancel();
        c->stream.close();
        connections_.Remove(c->id);
        streams_.Remove(c->id);
        readers_.erase(c->id);
        live_.erase(c->id);
    }

    // The event stream: the station's state now, the records after Last-Event-ID, then every
    // event as it comes.
    void Events(const Ptr& c) {
        if (stopping_) return Fail(c, 503, "the station is ending");
        c->streaming = true;
        connections_.Remove(c->id);  // counted among the streams from now on
        for (const std::uint64_t evicted : streams_.Admit(c->client, c->id)) Close(evicted);
        readers_.emplace(c->id, c);
        error_code ec;
        c->stream.socket().set_option(net::socket_base::send_buffer_size(StreamSendBuffer), ec);
        Push(c, std::make_shared<const std::string>(
                    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                    "no-store\r\nX-Content-Type-Options: nosniff\r\nX-Accel-Buffering: no\r\n"
                    "Connection: close\r\n\r\n"));
        if (!station_.empty()) {
            Push(c, std::make_shared<const std::string>(eventText("station", station_)));
        }
        const long since = std::atol(c->parser.Request().lastEventId.c_str());
        for (const auto& [sequence, text] : records_.Newest(since, RecordsReplayed)) {
            Push(c, std::make_shared<const std::string>(eventText("record", *text, sequence)));
        }
        KeepAlive(c);
    }

    void Broadcast(const std::shared_ptr<const std::string>& text) {
        const auto readers = readers_;  // a reader that lags is dropped on the way
        for (const auto& [id, c] : readers) Push(c, text);
    }

    void Push(const Ptr& c, std::shared_ptr<const std::string> text) {
        if (c->closed) return;
        if (c->queue.size() + c->sending.size() >= StreamQueueEvents ||
            c->queued + text->size() > StreamQueueBytes) {
            return Close(c);  // it lags: its stream ends, the page reconnects
        }
        c->queued += text->size();
        c->queue.push_back(std::move(text));
        if (!c->writing) Flush(c);
    }

    void Flush(const Ptr& c) {
        if (c->queue.empty() || c->closed) return;
        c->writing = true;
        c->sending.swap(c->queue);
        std::vector<net::const_buffer> buffers;
        for (const auto& text : c->sending) buffers.push_back(net::buffer(*text));
        c->stream.expires_after(AnswerDeadline);  // a reader that takes nothing is dropped
        net::async_write(c->stream, buffers, [this, c](error_code ec, std::size_t) {
            c->writing = false;
            for (const auto& text : c->sending) c->queued -= text->size();
            c->sending.clear();
            if (ec || c->closed) return Close(c);
            Flush(c);
        });
    }

    void KeepAlive(const Ptr& c) {
        c->timer.expires_after(EventKeepAlive);
        c->timer.async_wait([this, c](error_code ec) {
            if (ec || c->closed) return;
            if (!c->writing && c->queue.empty()) Push(c, keepAlive_);
            KeepAlive(c);
        });
    }

    const ServeAddress address_;
    const ServeAccess access_;
    const std::string publicHost_;  // the public origin's host[:port]
    net::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    net::steady_timer acceptRetry_{io_};
    std::thread thread_;
    std::future<void> ended_;  // ready once the server's loop has ended
    int port_ = 0;

    // Shared with the station, held only to hand text over.
    std::mutex mailbox_;
    std::optional<std::string> nextStation_;
    std::vector<std::pair<long, std::string>> nextRecords_;
    std::vector<StationCommand> commands_;
    bool woken_ = false;

    // The server's thread alone.
    bool stopping_ = false;
    std::uint64_t lastId_ = 0;
    std::map<std::uint64_t, Ptr> live_, readers_;
    ClientBounds connections_{ConnectionsPerAddress, Connections};
    ClientBounds streams_{StreamsPerAddress, Streams};
    std::string station_;
    RecordPages records_{RecordsKept, RecordsPageBytes};
    Sessions sessions_{SessionsOpen, SessionLifetime};
    FailedLogins failed_{LoginPause, LoginAddresses};
    const std::shared_ptr<const std::string> keepAlive_ =
        std::make_shared<const std::string>(": still here\n\n");
};

}  // namespace

std::unique_ptr<StationServer> StationServer::Start(const ServeAddress& address, ServeAccess access,
                                                    std::string* error) {
    auto server = std::make_unique<BeastStationServer>(address, std::move(access));
    if (!server->Listen(error)) return nullptr;
    return server;
}
