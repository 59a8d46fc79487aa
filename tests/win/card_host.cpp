// card_host CARDSIM LINK: serves simulated cards to the Windows tests, which run under Wine and
// cannot start a Linux program themselves. Listens on 127.0.0.1 and prints its TCP port as the
// first line. A client holds one card per connection, with one command per line:
//   card ARGS...  starts `CARDSIM ARGS...` and points the link LINK (Wine's COM1) at the card's
//                 terminal; answers "ready PATH" (or "error TEXT")
//   finish MS     lets the card end by itself within MS milliseconds, else stops it (SIGINT);
//                 answers with the card's report lines, "exit=N", and a line "."
//   stall         points LINK at a line whose other end takes nothing (as when flow control
//                 holds it up), until the connection closes; answers "ready PATH"
//   unlink        removes LINK, so that COM1 leads nowhere; answers "ok"
//   power off|on  takes the card out (it answers nothing) or puts a new one in (SIGUSR1,
//                 SIGUSR2 to cardsim); answers "ok"
//   http METHOD PORT PATH
//                 asks 127.0.0.1:PORT for PATH from Linux, as a browser there would (a POST
//                 with the server's Origin and no body); answers the status line, the body on
//                 one line, and a line "."
// A card still running when its connection closes is stopped. Runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string cardsimPath;
std::filesystem::path comLink;  // Wine's COM1 leads here

struct Card {
    pid_t pid = -1;
    int out = -1;  // the card's standard output
};

// Reads one line from `fd`, waiting at most `timeoutMs` for each byte (-1: no bound).
bool readLine(int fd, std::string* line, int timeoutMs) {
    line->clear();
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) return false;
        char c = 0;
        if (::read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
}

void send(int client, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(client, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Points the link at `path`, in one step, so that COM1 never leads to a missing file in between.
// Empty on success, else "error TEXT".
std::string pointLink(const std::string& path) {
    const std::filesystem::path fresh = comLink.string() + ".new";
    std::error_code error;
    std::filesystem::remove(fresh, error);
    std::filesystem::create_symlink(path, fresh, error);
    if (!error) std::filesystem::rename(fresh, comLink, error);
    return error ? "error " + error.message() : std::string{};
}

// A raw line that nobody reads: its queues fill, and then it takes nothing more.
struct StalledLine {
    int master = -1, slave = -1;
    ~StalledLine() { Close(); }
    void Close() {
        for (int* fd : {&master, &slave}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    std::string Open() {
        Close();
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return "error no pty";
        termios raw{};
        ::tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        const std::string pointed = pointLink(name);
        return pointed.empty() ? "ready " + std::string(name) : pointed;
    }
};

std::string startCard(Card* card, const std::string& arguments) {
    std::vector<std::string> words{cardsimPath};
    std::istringstream in(arguments);
    for (std::string word; in >> word;) words.push_back(word);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "error no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "error no process";
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    card->pid = pid;
    card->out = pipeFds[0];
    std::string path;
    if (!readLine(card->out, &path, 5000)) return "error the card did not start";
    const std::string pointed = pointLink(path);
    if (!pointed.empty()) return pointed;
    return "ready " + path;
}

// One HTTP/1.0 request to 127.0.0.1:`port`; the answer's status line and its body (line ends
// turned into blanks), each on a line, then ".".
std::string httpRequest(const std::string& method, int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return "error cannot connect\n.\n";
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + host + "\r\n";
    if (method == "POST") request += "Origin: http://" + host + "\r\nContent-Length: 0\r\n";
    request += "\r\n";
    send(fd, request);
    std::string answer;
    char chunk[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t headersEnd = answer.find("\r\n\r\n");
    std::string status = answer.substr(0, answer.find("\r\n"));
    std::string body = headersEnd == std::string::npos ? "" : answer.substr(headersEnd + 4);
    for (char& c : body) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return status + "\n" + body + "\n.\n";
}

// Waits for the card to end by itself for `quietMs`, then stops it; returns its report.
std::string finishCard(Card* card, int quietMs) {
    if (card->pid < 0) return "error no card\n.\n";
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(quietMs);
    pid_t ended = ::waitpid(card->pid, &status, WNOHANG);
    while (ended == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ended = ::waitpid(card->pid, &status, WNOHANG);
    }
    if (ended == 0) {
        ::kill(card->pid, SIGINT);
        ::waitpid(card->pid, &status, 0);
    }
    std::string report, line;
    while (readLine(card->out, &line, 2000)) report += line + "\n";
    ::close(card->out);
    *card = Card{};
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return report + "exit=" + std::to_string(code) + "\n.\n";
}

void serve(int client) {
    Card card;
    StalledLine stalled;
    std::string command;
    while (readLine(client, &command, -1)) {
        if (command.rfind("card", 0) == 0) {
            if (card.pid >= 0) finishCard(&card, 0);
            send(client, startCard(&card, command.substr(4)) + "\n");
        } else if (command.rfind("finish ", 0) == 0) {
            send(client, finishCard(&card, std::stoi(command.substr(7))));
        } else if (command == "stall") {
            if (card.pid >= 0) finishCard(&card, 0);
            send(client, stalled.Open() + "\n");
        } else if (command == "power off" || command == "power on") {
            const bool sent =
                card.pid >= 0 && ::kill(card.pid, command == "power on" ? SIGUSR2 : SIGUSR1) == 0;
            send(client, sent ? "ok\n" : "error no card\n");
        } else if (command.rfind("http ", 0) == 0) {
            std::istringstream words(command.substr(5));
            std::string method, path;
            int port = 0;
            words >> method >> port >> path;
            send(client, httpRequest(method, port, path));
        } else if (command == "unlink") {
            std::error_code error;
            std::filesystem::remove(comLink, error);
            send(client, error ? "error " + error.message() + "\n" : "ok\n");
        } else {
            send(client, "error unknown command\n");
        }
    }
    if (card.pid >= 0) finishCard(&card, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: card_host CARDSIM LINK\n");
        return 2;
    }
    cardsimPath = argv[1];
    comLink = argv[2];
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("card_host");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client);
        ::close(client);
    }
}
