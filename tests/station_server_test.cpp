// The station's server as its clients meet it: real HTTP on the loopback address, through
// cpp-httplib's client.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "station/server/StationServer.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string Token = "a-token-of-twenty-four-b";

// A plain connection to the server on the loopback address; -1 when it cannot be had.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

class StationServerTest : public ::testing::Test {
protected:
    void Serve(const std::string& token = {}) {
        std::string error;
        server_ = StationServer::Start(ServeAddress{}, token, &error);
        ASSERT_NE(server_, nullptr) << error;
        origin_ = "http://127.0.0.1:" + std::to_string(server_->Port());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
        client_->set_read_timeout(5, 0);
    }

    httplib::Headers Posting(httplib::Headers headers = {}) const {
        headers.emplace("Origin", origin_);
        return headers;
    }

    static Json Body(const httplib::Result& r) {
        return r ? Json::parse(r->body, nullptr, false) : Json();
    }

    std::unique_ptr<StationServer> server_;
    std::unique_ptr<httplib::Client> client_;
    std::string origin_;
};

TEST(StationServerAddress, ParsedAndRefused) {
    const struct {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    } cases[] = {
        {"8080", "127.0.0.1", 8080},     {"0", "127.0.0.1", 0},
        {"0.0.0.0:80", "0.0.0.0", 80},   {"localhost:9", "localhost", 9},
        {"[::1]:7000", "[::1]", 7000},   {"65536", nullptr, 0},
        {"-1", nullptr, 0},              {"http", nullptr, 0},
        {":80", nullptr, 0},             {"::1:80", nullptr, 0},
        {"", nullptr, 0},                {"1.2.3.4:", nullptr, 0},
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

// Every request that should be refused is, with its status and a JSON reason; the ones that
// should pass, pass.
TEST_F(StationServerTest, RefusesWhatItShould) {
    Serve(Token);
    server_->Publish(R"({"ports":[],"totals":{"written":0}})");
    const httplib::Headers bearer = {{"Authorization", "Bearer " + Token}};
    const httplib::Headers wrong = {{"Authorization", "Bearer " + std::string(24, 'x')}};
    const std::string big(5000, 'x');
    const struct {
        const char* name;
        std::function<httplib::Result()> request;
        int status;
    } cases[] = {
        {"the page, which holds nothing of the station",
         [&] { return client_->Get("/"); }, 200},
        {"no token", [&] { return client_->Get("/api/station"); }, 401},
        {"a wrong token", [&] { return client_->Get("/api/station", wrong); }, 401},
        {"the token", [&] { return client_->Get("/api/station", bearer); }, 200},
        {"records without a token", [&] { return client_->Get("/api/records"); }, 401},
        {"events without a token", [&] { return client_->Get("/api/events"); }, 401},
        {"an unknown path", [&] { return client_->Get("/etc/passwd", bearer); }, 404},
        {"a path that climbs", [&] { return client_->Get("/../../etc/passwd", bearer); }, 404},
        {"a wrong method", [&] { return client_->Delete("/api/station", bearer); }, 405},
        {"GET of a command", [&] { return client_->Get("/api/next", bearer); }, 405},
        {"a POST without Origin", [&] { return client_->Post("/api/next", bearer, "", "text/plain"); },
         403},
        {"a POST from another origin",
         [&] {
             httplib::Headers h = bearer;
             h.emplace("Origin", "http://evil.example");
             return client_->Post("/api/next", h, "", "text/plain");
         },
         403},
        {"a POST without the token",
         [&] { return client_->Post("/api/next", Posting(), "", "text/plain"); }, 401},
        {"a POST with everything", [&] { return client_->Post("/api/next", Posting(bearer), "", "text/plain"); },
         202},
        {"an oversized body",
         [&] { return client_->Post("/api/stop", Posting(bearer), big, "text/plain"); }, 413},
        {"since that is no number",
         [&] { return client_->Get("/api/records?since=x", bearer); }, 400},
        {"a login with a wrong token",
         [&] {
             return client_->Post("/api/login", Posting(), "token=" + std::string(24, 'x'),
                                  "application/x-www-form-urlencoded");
         },
         401},
        {"a login from another origin",
         [&] {
             return client_->Post("/api/login", {{"Origin", "http://evil.example"}},
                                  "token=" + Token, "application/x-www-form-urlencoded");
         },
         403},
    };
    for (const auto& c : cases) {
        const httplib::Result r = c.request();
        ASSERT_TRUE(r) << c.name << ": no answer";
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
        if (c.status >= 400) {
            const Json body = Body(r);
            EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.name << ": " << r->body;
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.name;
        }
    }
    // Only the command that passed every check was taken.
    EXPECT_EQ(server_->TakeCommands(), std::vector<StationCommand>{StationCommand::NextCard});
}

// The login form's cookie is a session of its own, not the token, and opens the API.
TEST_F(StationServerTest, LoginGivesASessionCookie) {
    Serve(Token);
    const httplib::Result login = client_->Post("/api/login", Posting(), "token=" + Token,
                                                "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    const std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find(Token), std::string::npos) << "the token itself went into the cookie";
    const std::string session = cookie.substr(0, cookie.find(';'));
    const httplib::Result station = client_->Get("/api/station", {{"Cookie", session}});
    ASSERT_TRUE(station);
    EXPECT_EQ(station->status, 200);
    const httplib::Result forged = client_->Get("/api/station", {{"Cookie", "kcw_session=0000"}});
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 401);
}

// On the loopback address a request must name it: a page elsewhere whose name was made to lead
// to 127.0.0.1 names itself.
TEST_F(StationServerTest, LoopbackAnswersOnlyToItsOwnName) {
    Serve();
    const std::string port = std::to_string(server_->Port());
    for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
        const httplib::Result r = client_->Get("/api/station", {{"Host", host}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << host;
    }
    for (const std::string& host : {"evil.example:" + port, std::string("127.0.0.1:1"), std::string()}) {
        const httplib::Result r = client_->Get("/api/station", {{"Host", host}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << "Host: " << host;
    }
}

// Records by sequence number, and the event stream: the state at once, then records as they
// come, with their numbers as ids; a reconnect with Last-Event-ID gets the ones it missed.
TEST_F(StationServerTest, RecordsAndEvents) {
    Serve();
    server_->Publish(R"({"totals":{"written":1}})");
    for (long n = 1; n <= 3; ++n) {
        server_->Record(n, Json{{"station_card", n}, {"result", "Successfully."}}.dump() + "\n");
    }
    const Json since1 = Body(client_->Get("/api/records?since=1"));
    ASSERT_EQ(since1["records"].size(), 2u) << since1.dump();
    EXPECT_EQ(since1["records"][0]["station_card"], 2);
    EXPECT_EQ(since1["last"], 3);

    std::string stream;
    std::atomic<bool> enough{false};
    std::thread reader([&] {
        httplib::Client events("127.0.0.1", server_->Port());
        events.Get("/api/events", {{"Last-Event-ID", "2"}}, [&](const char* data, size_t size) {
            stream.append(data, size);
            return !(enough = stream.find("id: 4") != std::string::npos);
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server_->Record(4, Json{{"station_card", 4}}.dump());
    reader.join();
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
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(server_->Port()) + "\r\n\r\n";
    ASSERT_EQ(::send(silent, request.data(), request.size(), 0), std::ssize(request));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Many large states: far more than the silent client's socket and queue can hold.
    const std::string padding(8000, 'p');
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        server_->Publish(Json{{"n", i}, {"padding", padding}}.dump());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 2.0) << "publishing waited for a client";

    // A reading client still gets the newest state at once.
    std::string stream;
    httplib::Client events("127.0.0.1", server_->Port());
    events.Get("/api/events", [&](const char* data, size_t size) {
        stream.append(data, size);
        return stream.find("\n\n") == std::string::npos;
    });
    EXPECT_NE(stream.find("\"n\":1999"), std::string::npos) << stream.substr(0, 200);
    // The silent client was dropped: its stream ends short of what was published.
    char buffer[65536];
    long total = 0;
    for (ssize_t n; (n = ::recv(silent, buffer, sizeof buffer, 0)) > 0;) total += n;
    EXPECT_GT(total, 0);
    EXPECT_LT(total, 2000L * 8000) << "the silent client got every event";
    ::close(silent);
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
    const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
    const std::string inner = "POST /api/stop HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                              host + "\r\nContent-Length: 0\r\n\r\n";
    const std::string outer = "POST /api/next HTTP/1.1\r\nHost: " + host +
                              "\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" +
                              inner;
    const int fd = Connect(server_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, outer.data(), outer.size(), 0), std::ssize(outer));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 202"), std::string::npos) << answer;
    EXPECT_TRUE(server_->TakeCommands().empty());
}

// A client that trickles a request in holds its connection; stopping waits for it no longer
// than asked, and says so.
TEST_F(StationServerTest, StopIsBoundedByAClientThatHoldsOn) {
    Serve();
    const int fd = Connect(server_->Port());
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string start = "GET /api/station HTTP/1.1\r\nX-Slow: ";
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        while (!done) {  // a byte every half second: each read of the server comes in time
            ::send(fd, "a", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    // Long enough for the server to have taken the connection, also in a sanitizer's build.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(server_->Stop(std::chrono::milliseconds(500)));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 2.0);
    done = true;
    trickle.join();
    ::close(fd);  // the connection ends: the server's threads end, and so does its destructor
}

}  // namespace
