// The station's server as its clients meet it: real HTTP on the loopback address, through plain
// sockets, so that every byte the server gets is the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "station/server/ClientBounds.h"
#include "station/server/Logins.h"
#include "station/server/RecordPages.h"
#include "station/server/StationServer.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string Token = "a-token-of-twenty-four-b";

// A plain connection to the server on the loopback address, whose reads give up after 10 s;
// -1 when it cannot be had.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

// Everything the server sends on `fd` until it closes the connection (or 10 s pass silent).
std::string ReadToEnd(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, n);
    return text;
}

// An answer: its status (0: none came), its headers as they came, its body.
struct Answer {
    int status = 0;
    std::string head, body;

    std::string Header(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        const std::size_t at = head.find(key);
        if (at == std::string::npos) return {};
        const std::size_t from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
    Json Body() const { return Json::parse(body, nullptr, false); }
};

Answer Parsed(const std::string& text) {
    Answer answer;
    const std::size_t blank = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.1 ", 0) != 0 || blank == std::string::npos) return answer;
    answer.status = std::atoi(text.c_str() + 9);
    answer.head = text.substr(0, blank);
    answer.body = text.substr(blank + 4);
    return answer;
}

// Sends `request` as it stands and reads the answer whole.
Answer Exchange(int port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string text = ReadToEnd(fd);
    ::close(fd);
    return Parsed(text);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

class StationServerTest : public ::testing::Test {
protected:
    void Serve(const std::string& token = {}, const std::string& publicOrigin = {}) {
        std::string error;
        server_ = StationServer::Start(ServeAddress{}, {token, publicOrigin}, &error);
        ASSERT_NE(server_, nullptr) << error;
        host_ = "127.0.0.1:" + std::to_string(server_->Port());
        origin_ = "http://" + host_;
    }

    // A request with this server's Host (unless `headers` name one) and the body's length.
    std::string Request(const std::string& method, const std::string& path, Headers headers = {},
                        const std::string& body = {}, bool sized = true) const {
        std::string text = method + " " + path + " HTTP/1.1\r\n";
        bool named = false;
        for (const auto& [name, value] : headers) named |= name == "Host";
        if (!named) text += "Host: " + host_ + "\r\n";
        for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
        if (sized && (method == "POST" || !body.empty())) {
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return text + "\r\n" + body;
    }
    Answer Get(const std::string& path, Headers headers = {}) const {
        return Exchange(server_->Port(), Request("GET", path, std::move(headers)));
    }
    Answer Post(const std::string& path, Headers headers = {}, const std::string& body = {}) const {
        return Exchange(server_->Port(), Request("POST", path, std::move(headers), body));
    }
    Headers Posting(Headers headers = {}) const {
        headers.emplace_back("Origin", origin_);
        return headers;
    }

    std::unique_ptr<StationServer> server_;
    std::string host_, origin_;
};

TEST(StationServerAddress, ParsedAndRefused) {
    const struct {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    } cases[] = {
        {"8080", "127.0.0.1", 8080},
        {"0", "127.0.0.1", 0},
        {"0.0.0.0:80", "0.0.0.0", 80},
        {"localhost:9", "localhost", 9},
        {"[::1]:7000", "[::1]", 7000},
        {"65536", nullptr, 0},
        {"-1", nullptr, 0},
        {"http", nullptr, 0},
        {":80", nullptr, 0},
        {"::1:80", nullptr, 0},
        {"", nullptr, 0},
        {"1.2.3.4:", nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto address = ParseServeAddress(c.text, &error);
        ASSERT_EQ(address.has_value(), c.host != nullptr) << c.text << ": " << error;
        if (!address) {
            EXPECT_NE(error.find("--serve"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
        EXPECT_EQ(address->Loopback(), std::string(c.host) != "0.0.0.0") << c.text;
    }
}

TEST(StationServerToken, FirstLineOfAtLeastSixteen) {
    const fs::path dir = fs::temp_directory_path() / ("kcw-token-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const struct {
        const char* content;  // nullptr: no file
        const char* token;    // "": refused
    } cases[] = {{"0123456789abcdef\n", "0123456789abcdef"},
                 {"0123456789abcdef \r\nsecond line\n", "0123456789abcdef"},
                 {"short\n", ""},
                 {"", ""},
                 {nullptr, ""}};
    int n = 0;
    for (const auto& c : cases) {
        const fs::path path = dir / ("token" + std::to_string(n++));
        if (c.content) std::ofstream(path, std::ios::binary) << c.content;
        std::string error;
        EXPECT_EQ(ReadToken(path.string(), &error), c.token) << path;
        EXPECT_EQ(error.empty(), *c.token != '\0') << error;
    }
    fs::remove_all(dir);
}

// Every request that should be refused is, with its status and a JSON reason, before any body
// is read; the ones that should pass, pass.
TEST_F(StationServerTest, RefusesWhatItShould) {
    Serve(Token);
    server_->Publish(R"({"ports":[],"totals":{"written":0}})");
    const Headers bearer = {{"Authorization", "Bearer " + Token}};
    const Headers wrong = {{"Authorization", "Bearer " + std::string(24, 'x')}};
    const auto with = [](Headers headers, Headers more) {
        headers.insert(headers.end(), more.begin(), more.end());
        return headers;
    };
    const std::string big(5000, 'x');
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"the page, which holds nothing of the station", Request("GET", "/"), 200},
        {"no token", Request("GET", "/api/station"), 401},
        {"a wrong token", Request("GET", "/api/station", wrong), 401},
        {"the token", Request("GET", "/api/station", bearer), 200},
        {"the token in the address", Request("GET", "/api/station?token=" + Token), 400},
        {"the token in the address, with the header too",
         Request("GET", "/api/records?since=0&token=" + Token, bearer), 400},
        {"records without a token", Request("GET", "/api/records"), 401},
        {"events without a token", Request("GET", "/api/events"), 401},
        {"an unknown path", Request("GET", "/etc/passwd", bearer), 404},
        {"a path that climbs", Request("GET", "/../../etc/passwd", bearer), 404},
        {"a wrong method", Request("DELETE", "/api/station", bearer), 405},
        {"GET of a command", Request("GET", "/api/next", bearer), 405},
        {"a POST without Origin", Request("POST", "/api/next", bearer), 403},
        {"a POST from another origin",
         Request("POST", "/api/next", with(bearer, {{"Origin", "http://evil.example"}})), 403},
        {"a POST from an https origin that is not configured",
         Request("POST", "/api/next", with(bearer, {{"Origin", "https://" + host_}})), 403},
        {"a POST without the token", Request("POST", "/api/next", Posting()), 401},
        {"a POST with everything", Request("POST", "/api/next", Posting(bearer)), 202},
        {"an oversized body", Request("POST", "/api/stop", Posting(bearer), big), 413},
        {"a chunked body",
         Request("POST", "/api/stop", with(Posting(bearer), {{"Transfer-Encoding", "chunked"}}),
                 "5\r\nhello\r\n0\r\n\r\n", false),
         411},
        {"a compressed body",
         Request("POST", "/api/login", with(Posting(), {{"Content-Encoding", "br"}}), "\x1b\x00"),
         415},
        {"two Hosts",
         Request("GET", "/api/station", with(bearer, {{"Host", host_}, {"Host", host_}})), 400},
        {"two tokens",
         Request("GET", "/api/station", with(bearer, {{"Authorization", "Bearer x"}})), 400},
        {"a header block over 8 KiB",
         Request("GET", "/api/station", with(bearer, {{"X-Big", std::string(9000, 'b')}})), 431},
        {"more than 64 header lines",
         Request("GET", "/api/station",
                 [&] {
                     Headers many = bearer;
                     for (int i = 0; i < 65; ++i) many.emplace_back("X-" + std::to_string(i), "1");
                     return many;
                 }()),
         431},
        {"a request line that is no request", "HELLO\r\n\r\n", 400},
        {"since that is no number", Request("GET", "/api/records?since=x", bearer), 400},
        {"a login with a wrong token",
         Request("POST", "/api/login",
                 with(Posting(), {{"Content-Type", "application/x-www-form-urlencoded"}}),
                 "token=" + std::string(24, 'x')),
         401},
        {"a login from another origin",
         Request("POST", "/api/login", {{"Origin", "http://evil.example"}}, "token=" + Token), 403},
    };
    for (const auto& c : cases) {
        const Answer r = Exchange(server_->Port(), c.request);
        ASSERT_NE(r.status, 0) << c.name << ": no answer";
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status >= 400) {
            const Json body = r.Body();
            EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.name << ": " << r.body;
            EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
        }
    }
    // Only the command that passed every check was taken.
    EXPECT_EQ(server_->TakeCommands(), std::vector<StationCommand>{StationCommand::NextCard});
}

// "Write this card again" names one slot by its port or its label, as a form or JSON, behind the
// same guards as every command; the station's own word in its state says whether the slot can
// start a card now (409 with why when not), and a name of no slot is 404.
TEST_F(StationServerTest, AgainStartsOneSlotWhereItCan) {
    Serve(Token);
    const Json state = {
        {"ports",
         {{{"port", "/dev/ttyUSB0"}, {"label", "A1"}, {"again", true}, {"again_refused", ""}},
          {{"port", "/dev/ttyUSB1"},
           {"label", ""},
           {"again", false},
           {"again_refused", "its card is being written"}}}}};
    server_->Publish(state.dump());
    const Headers bearer = {{"Authorization", "Bearer " + Token}};
    for (int tries = 0; tries < 500 && Get("/api/station", bearer).Body() != state; ++tries) {
        std::this_thread::sleep_for(20ms);  // handed over, not yet taken
    }
    const Headers form = Posting({{"Authorization", "Bearer " + Token},
                                  {"Content-Type", "application/x-www-form-urlencoded"}});
    const struct {
        const char* name;
        std::string request;
        int status;
        std::string says;  // in the answer's body
    } cases[] = {
        {"by its label", Request("POST", "/api/again", form, "port=A1"), 202, "/dev/ttyUSB0"},
        {"by its port, as JSON",
         Request("POST", "/api/again", Posting(bearer), Json{{"port", "/dev/ttyUSB0"}}.dump()), 202,
         "\"again\""},
        {"a slot that is writing", Request("POST", "/api/again", form, "port=%2Fdev%2FttyUSB1"),
         409, "its card is being written"},
        {"an empty label names none", Request("POST", "/api/again", form, "port="), 400, "port="},
        {"no such slot", Request("POST", "/api/again", form, "port=Z9"), 404, "Z9"},
        {"no slot named", Request("POST", "/api/again", form, "label=A1"), 400, "port="},
        {"without Origin", Request("POST", "/api/again", bearer, "port=A1"), 403, "Origin"},
        {"without the token", Request("POST", "/api/again", Posting(), "port=A1"), 401, "token"},
        {"GET", Request("GET", "/api/again", bearer), 405, "POST"},
    };
    for (const auto& c : cases) {
        const Answer r = Exchange(server_->Port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.name << ": " << r.body;
    }
    EXPECT_EQ(server_->TakeCommands(),
              (std::vector<StationCommand>{{StationCommand::Again, "/dev/ttyUSB0"},
                                           {StationCommand::Again, "/dev/ttyUSB0"}}));
}

// A POST with no body needs no Content-Length; a Range is not looked at: the answer is whole.
TEST_F(StationServerTest, NoBodyNeedsNoLengthAndRangesAreWhole) {
    Serve();
    const Answer next =
        Exchange(server_->Port(), Request("POST", "/api/next", Posting(), "", false));
    EXPECT_EQ(next.status, 202) << next.body;
    EXPECT_EQ(server_->TakeCommands(), std::vector<StationCommand>{StationCommand::NextCard});
    const Answer whole = Get("/page.js");
    std::string ranges = "bytes=0-0";
    for (int i = 1; i < 1300; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
    const Answer ranged = Get("/page.js", {{"Range", ranges.substr(0, 7000)}});
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, whole.body);
    EXPECT_GT(whole.body.size(), 1000u);
}

// The login form's cookie is a session of its own, not the token, and opens the API; a wrong
// token makes its address wait before its next login is even looked at.
TEST_F(StationServerTest, LoginGivesASessionAndWrongTokensWait) {
    Serve(Token);
    const Answer login = Post("/api/login", Posting(), "token=" + Token);
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string cookie = login.Header("Set-Cookie");
    for (const char* part : {"HttpOnly", "SameSite=Strict", "Max-Age="}) {
        EXPECT_NE(cookie.find(part), std::string::npos) << cookie;
    }
    EXPECT_EQ(cookie.find(Token), std::string::npos) << "the token itself went into the cookie";
    const std::string session = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(Get("/api/station", {{"Cookie", session}}).status, 200);
    EXPECT_EQ(Get("/api/station", {{"Cookie", "kcw_session=0000"}}).status, 401);
    EXPECT_EQ(Post("/api/login", Posting(), Json{{"token", Token}}.dump()).status, 200)
        << "a login as JSON";

    // A wrong token is answered after a pause; meanwhile even the right one waits.
    const auto started = std::chrono::steady_clock::now();
    std::thread guess([&] { EXPECT_EQ(Post("/api/login", Posting(), "token=wrong").status, 401); });
    std::this_thread::sleep_for(200ms);  // the guess is taken first
    const Answer meanwhile = Post("/api/login", Posting(), "token=" + Token);
    guess.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "a wrong token answered at once";
    EXPECT_EQ(meanwhile.status, 429) << meanwhile.body;
    EXPECT_FALSE(meanwhile.Header("Retry-After").empty());
    // Once the pause is over the right token logs in again.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(Post("/api/login", Posting(), "token=" + Token).status, 200);
}

// Sessions end after their lifetime and are bounded in number: the oldest ends first.
TEST(StationServerSessions, ExpireAndAreBounded) {
    const auto t0 = LoginClock::now();
    Sessions sessions(3, 10s);
    for (const char* id : {"a", "b", "c", "d"}) sessions.Open(id, t0);
    EXPECT_FALSE(sessions.Valid("a", t0)) << "the oldest past the bound";
    EXPECT_TRUE(sessions.Valid("d", t0 + 9s));
    EXPECT_FALSE(sessions.Valid("d", t0 + 10s)) << "past its lifetime";
    EXPECT_FALSE(sessions.Valid("", t0));

    FailedLogins failed(1s, 2);
    EXPECT_EQ(failed.Wait("1.2.3.4", t0), LoginClock::duration::zero());
    failed.Failed("1.2.3.4", t0);
    EXPECT_EQ(failed.Wait("1.2.3.4", t0 + 400ms), 600ms);
    EXPECT_EQ(failed.Wait("5.6.7.8", t0 + 400ms), LoginClock::duration::zero()) << "per address";
    EXPECT_EQ(failed.Wait("1.2.3.4", t0 + 1s), LoginClock::duration::zero());
}

// Past a bound the oldest connection of the address makes room, or of the address that holds
// the most when all are full; never the new one.
TEST(StationServerBounds, TheOldestMakesRoom) {
    const struct {
        const char* name;
        std::vector<const char*> addresses;     // connection i+1 from addresses[i]
        std::vector<std::uint64_t> lastEvicts;  // what the last one's admission ends
    } cases[] = {
        {"within both bounds", {"a", "b", "a"}, {}},
        {"past the address's bound", {"a", "a", "b", "a", "a"}, {1}},
        {"past the total: the fullest address", {"a", "b", "b", "b", "c", "d"}, {2}},
        {"past the total: of equals, the oldest", {"a", "a", "b", "b", "c", "d"}, {1}},
        {"past both", {"a", "a", "a", "b", "b", "a"}, {1}},
    };
    for (const auto& c : cases) {
        ClientBounds bounds(3, 5);
        std::vector<std::uint64_t> evicted;
        for (std::size_t i = 0; i < c.addresses.size(); ++i) {
            evicted = bounds.Admit(c.addresses[i], i + 1);
        }
        EXPECT_EQ(evicted, c.lastEvicts) << c.name;
        EXPECT_LE(bounds.Count(), 5u) << c.name;
        EXPECT_LE(bounds.CountFrom("a"), 3u) << c.name;
    }
    ClientBounds bounds(2, 4);
    bounds.Admit("a", 1);
    bounds.Remove(1);
    bounds.Remove(7);  // not held: nothing
    EXPECT_EQ(bounds.Count(), 0u);
}

// Pages of records: the texts as they came, oldest first after `since`, bounded in bytes
// (at least one record a page), with whether more follow.
TEST(StationServerRecords, PagedAsTheyCame) {
    RecordPages pages(4, 40);
    EXPECT_EQ(pages.Page(0), R"({"records":[],"last":0,"more":false})");
    for (long n = 1; n <= 6; ++n) pages.Add(n, R"({"n":)" + std::to_string(n) + "}\n");
    EXPECT_EQ(pages.Page(0),
              R"({"records":[{"n":3},{"n":4},{"n":5},{"n":6}],"last":6,"more":false})")
        << "the oldest were forgotten past the bound";
    RecordPages small(10, 16);
    for (long n = 1; n <= 3; ++n) small.Add(n, R"({"n":)" + std::to_string(n) + "}");
    EXPECT_EQ(small.Page(0), R"({"records":[{"n":1},{"n":2}],"last":3,"more":true})");
    EXPECT_EQ(small.Page(2), R"({"records":[{"n":3}],"last":3,"more":false})");
    EXPECT_EQ(small.Page(3), R"({"records":[],"last":3,"more":false})");
    RecordPages tiny(10, 1);
    tiny.Add(1, R"({"a long record":1})");
    EXPECT_EQ(tiny.Page(0), R"({"records":[{"a long record":1}],"last":1,"more":false})")
        << "a record larger than a page is a page of its own";
    const auto newest = pages.Newest(0, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].first, 5);
    EXPECT_EQ(*newest[1].second, R"({"n":6})");
}

// On the loopback address a request must name it: a page elsewhere whose name was made to lead
// to 127.0.0.1 names itself.
TEST_F(StationServerTest, LoopbackAnswersOnlyToItsOwnName) {
    Serve();
    const std::string port = std::to_string(server_->Port());
    for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
        EXPECT_EQ(Get("/api/station", {{"Host", host}}).status, 200) << host;
    }
    for (const std::string& host :
         {"evil.example:" + port, std::string("127.0.0.1:1"), std::string("station.example")}) {
        EXPECT_EQ(Get("/api/station", {{"Host", host}}).status, 403) << "Host: " << host;
    }
}

// Behind a reverse proxy the page comes from the public origin: its Host and its Origin are let
// in, and nothing else is.
TEST_F(StationServerTest, PublicOriginOfAProxy) {
    Serve(Token, "https://station.example");
    const Headers bearer = {{"Authorization", "Bearer " + Token}};
    const auto with = [&](Headers more) {
        more.insert(more.end(), bearer.begin(), bearer.end());
        return more;
    };
    const struct {
        const char* name;
        Headers headers;
        int status;
    } cases[] = {
        {"the proxy's origin, the station's Host", with({{"Origin", "https://station.example"}}),
         202},
        {"the proxy's origin and Host",
         with({{"Host", "station.example"}, {"Origin", "https://station.example"}}), 202},
        {"the station's own", with({{"Origin", origin_}}), 202},
        {"the public host over plain http",
         with({{"Host", "station.example"}, {"Origin", "http://station.example"}}), 202},
        {"another origin", with({{"Origin", "https://evil.example"}}), 403},
        {"another host", with({{"Host", "evil.example"}, {"Origin", "https://station.example"}}),
         403},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Post("/api/next", c.headers).status, c.status) << c.name;
    }
    const Answer login =
        Post("/api/login", {{"Origin", "https://station.example"}}, "token=" + Token);
    EXPECT_NE(login.Header("Set-Cookie").find("; Secure"), std::string::npos)
        << "an https origin's cookie goes over https alone";

    std::string error;
    const struct {
        const char* text;
        const char* origin;  // nullptr: refused
    } origins[] = {{"https://Station.Example/", "https://station.example"},
                   {"http://10.0.0.5:8443", "http://10.0.0.5:8443"},
                   {"https://[::1]:443", "https://[::1]:443"},
                   {"station.example", nullptr},
                   {"ftp://station.example", nullptr},
                   {"https://station.example/path", nullptr},
                   {"https://station.example:99999", nullptr},
                   {"https://", nullptr}};
    for (const auto& o : origins) {
        const auto parsed = ParsePublicOrigin(o.text, &error);
        EXPECT_EQ(parsed.has_value(), o.origin != nullptr) << o.text;
        if (parsed && o.origin) {
            EXPECT_EQ(*parsed, o.origin) << o.text;
        }
    }
}

// A reader of the event stream: a connection that asked for it, read by the test.
struct Reader {
    Reader(int port, const std::string& request) : fd(Connect(port)) {
        if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~Reader() {
        if (fd >= 0) ::close(fd);
    }
    // Reads until `text` has come (true), or the stream ends or stays silent 10 s (false).
    bool Until(const std::string& text) {
        char buffer[65536];
        while (got.find(text) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            got.append(buffer, n);
        }
        return true;
    }
    int fd;
    std::string got;
};

// Records by sequence number, and the event stream: the state at once, then records as they
// come, with their numbers as ids; a reconnect with Last-Event-ID gets the ones it missed.
TEST_F(StationServerTest, RecordsAndEvents) {
    Serve();
    server_->Publish(R"({"totals":{"written":1}})");
    for (long n = 1; n <= 3; ++n) {
        server_->Record(n, Json{{"station_card", n}, {"result", "Successfully."}}.dump() + "\n");
    }
    Json since1;
    for (int tries = 0; tries < 100 && since1["last"] != 3;
         ++tries) {  // handed over, not yet taken
        since1 = Get("/api/records?since=1").Body();
        if (since1["last"] != 3) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(since1["records"].size(), 2u) << since1.dump();
    EXPECT_EQ(since1["records"][0]["station_card"], 2);
    EXPECT_EQ(since1["last"], 3);
    EXPECT_EQ(since1["more"], false);

    Reader reader(server_->Port(), Request("GET", "/api/events", {{"Last-Event-ID", "2"}}));
    ASSERT_TRUE(reader.Until("id: 3\n")) << reader.got;
    server_->Record(4, Json{{"station_card", 4}}.dump());
    ASSERT_TRUE(reader.Until("data: {\"station_card\":4}\n\n")) << reader.got;
    const std::string stream = reader.got.substr(reader.got.find("\r\n\r\n") + 4);
    EXPECT_EQ(stream.find("event: station\ndata: {\"totals\""), 0u) << stream;
    EXPECT_EQ(stream.find("id: 1\n"), std::string::npos) << stream;  // seen before the reconnect
    EXPECT_EQ(stream.find("id: 2\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("event: record\nid: 3\ndata: {"), std::string::npos) << stream;
    EXPECT_NE(stream.find("event: record\nid: 4\ndata: {\"station_card\":4}\n\n"),
              std::string::npos)
        << stream;
}

// A client that reads nothing cannot hold the station up: publishing never waits for it, and
// once its queue is full it is dropped, while a reading client goes on getting every event.
TEST_F(StationServerTest, LaggingClientIsDroppedNotWaitedFor) {
    Serve();
    // A client that asks for the stream and then reads nothing at all.
    const int silent = Connect(server_->Port());
    ASSERT_GE(silent, 0);
    const std::string request = Request("GET", "/api/events");
    ASSERT_EQ(::send(silent, request.data(), request.size(), 0), std::ssize(request));
    std::this_thread::sleep_for(200ms);

    // Many large states: far more than the silent client's socket and queue can hold.
    const std::string padding(8000, 'p');
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        server_->Publish(Json{{"n", i}, {"padding", padding}}.dump());
        if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // so that the server sees many
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 10.0) << "publishing waited for a client";

    // A reading client still gets the newest state at once.
    Reader reader(server_->Port(), Request("GET", "/api/events"));
    ASSERT_TRUE(reader.Until("\"n\":1999")) << reader.got.substr(0, 200);
    // The silent client was dropped: its stream ends short of what was published.
    const long total = static_cast<long>(ReadToEnd(silent).size());
    EXPECT_GT(total, 0);
    EXPECT_LT(total, 2000L * 8000) << "the silent client got every event";
    ::close(silent);
}

// Event streams are bounded per client address, and the newest always gets in: the page's own
// stream is never locked out by others that hold theirs.
TEST_F(StationServerTest, NewestEventStreamGetsIn) {
    Serve();
    server_->Publish(R"({"state":1})");
    std::vector<std::unique_ptr<Reader>> holders;
    for (int i = 0; i < 10; ++i) {
        holders.push_back(std::make_unique<Reader>(server_->Port(), Request("GET", "/api/events")));
        ASSERT_TRUE(holders.back()->Until("{\"state\":1}")) << "stream " << i << " was refused";
    }
    // All but the newest few were ended to make room.
    int ended = 0;
    for (std::size_t i = 0; i + 4 < holders.size(); ++i) {
        ended += holders[i]->Until("never comes") ? 0 : 1;
    }
    EXPECT_EQ(ended, 6);
    server_->Publish(R"({"state":2})");
    for (std::size_t i = holders.size() - 4; i < holders.size(); ++i) {
        EXPECT_TRUE(holders[i]->Until("{\"state\":2}")) << "stream " << i;
    }
}

// A port another program listens on is refused, not shared (the writer then ends with exit
// status 5 before any card starts).
TEST_F(StationServerTest, PortInUseIsRefused) {
    Serve();
    std::string error;
    ServeAddress same;
    same.port = server_->Port();
    EXPECT_EQ(StationServer::Start(same, {}, &error), nullptr) << "two servers share the port";
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(same.port)),
              std::string::npos)
        << error;
}

// A request refused before its body was read (no Origin) cannot carry a second request in that
// body: each connection carries one request.
TEST_F(StationServerTest, BodyOfARefusedRequestIsNoRequest) {
    Serve();
    const std::string inner = Request("POST", "/api/stop", Posting());
    const Answer answer = Exchange(server_->Port(), Request("POST", "/api/next", {}, inner));
    EXPECT_EQ(answer.status, 403) << answer.head;
    EXPECT_TRUE(server_->TakeCommands().empty());
}

// A client that trickles a request in holds its connection no longer than the request's
// deadline, however steadily it sends; stopping ends it at once.
TEST_F(StationServerTest, TricklingRequestIsCutOffByItsDeadline) {
    Serve();
    const auto trickle = [&](std::atomic<bool>& done) {
        const int fd = Connect(server_->Port());
        const std::string start = "GET /api/station HTTP/1.1\r\nX-Slow: ";
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        while (!done && ::send(fd, "a", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(200ms);
        return fd;
    };
    std::atomic<bool> never{false};
    const auto started = std::chrono::steady_clock::now();
    std::string answer;
    std::thread held([&] {
        const int fd = trickle(never);  // sends until the server closes the connection
        answer = ReadToEnd(fd);
        ::close(fd);
    });
    held.join();
    const auto held_for = std::chrono::steady_clock::now() - started;
    EXPECT_LT(held_for, 30s) << "the trickling request was never cut off";
    EXPECT_GE(held_for, 4s) << "cut off before its deadline";
    EXPECT_EQ(answer, "") << "a request that never came whole was answered";

    std::atomic<bool> done{false};
    std::thread another([&] { ::close(trickle(done)); });
    std::this_thread::sleep_for(500ms);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(server_->Stop(std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    done = true;
    another.join();
}

}  // namespace
