// FakeAnalyser: a stand-in for the analyser program, on a loopback port of its own (chosen by
// the kernel) and served by its own thread.
//
// It accepts one connection at a time, splits what it receives at NUL bytes, logs every command
// exactly, and answers each command from a script keyed by its command word (the text before
// the first comma). A word's scripted replies are used in order and the last one repeats;
// words without a script are answered "ACK". A reply is a list of pieces, each sent after its
// own pause, and may close the connection afterwards. Built with kNotListening, the port is
// bound but never listened on, so every connect to it is refused; built with kNotReading, it
// listens but never accepts or reads, so a client's sends fill the connection and stall.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeAnalyser {
public:
    struct Piece {
        int pauseMs;  // before this piece is sent
        std::string bytes;
    };
    struct Reply {
        std::vector<Piece> pieces;
        bool closeAfter = false;
    };
    enum eMode { kListening, kNotListening, kNotReading };

    // A reply sent in one piece at once.
    static Reply Say(std::string bytes) { return Reply{{{0, std::move(bytes)}}, false}; }
    // No answer at all.
    static Reply Silence() { return Reply{}; }

    explicit FakeAnalyser(eMode mode = kListening) {
        m_Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        if (mode != kNotListening) ::listen(m_Listener, 4);
        if (mode == kListening) m_Thread = std::thread([this] { Serve(); });
    }

    ~FakeAnalyser() {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        ::close(m_Listener);
    }

    FakeAnalyser(FakeAnalyser const&) = delete;
    FakeAnalyser& operator=(FakeAnalyser const&) = delete;

    uint16_t Port() const { return m_Port; }

    void Script(std::string const& word, std::vector<Reply> replies) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Script[word] = std::move(replies);
    }

    std::vector<std::string> Commands() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Commands;
    }

    std::string LastCommand() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Commands.empty() ? std::string() : m_Commands.back();
    }

    int Connections() const { return m_Connections; }

    // Wait up to timeoutMs until at least `count` commands were logged or connections accepted.
    bool WaitForCommands(size_t count, int timeoutMs = 2000) const {
        return WaitUntil([&] { return Commands().size() >= count; }, timeoutMs);
    }
    bool WaitForConnections(int count, int timeoutMs = 2000) const {
        return WaitUntil([&] { return m_Connections >= count; }, timeoutMs);
    }

private:
    template <typename Condition>
    static bool WaitUntil(Condition const& condition, int timeoutMs) {
        auto const deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void Serve() {
        int connection = -1;
        std::string pending;
        while (!m_Stop) {
            pollfd wait{connection >= 0 ? connection : m_Listener, POLLIN, 0};
            if (::poll(&wait, 1, 10) <= 0) continue;
            if (connection < 0) {
                connection = ::accept(m_Listener, nullptr, nullptr);
                if (connection >= 0) ++m_Connections;
                pending.clear();
                continue;
            }
            char chunk[4096];
            ssize_t const received = ::recv(connection, chunk, sizeof chunk, 0);
            if (received <= 0) {
                ::close(connection);
                connection = -1;
                continue;
            }
            pending.append(chunk, static_cast<size_t>(received));
            for (size_t end; connection >= 0 && (end = pending.find('\0')) != std::string::npos;) {
                std::string const command = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (Answer(connection, command)) {
                    ::close(connection);
                    connection = -1;
                }
            }
        }
        if (connection >= 0) ::close(connection);
    }

    // Logs the command and sends its reply; true when the connection is to be closed.
    bool Answer(int connection, std::string const& command) {
        Reply const reply = Next(command);
        for (Piece const& piece : reply.pieces) {
            if (piece.pauseMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(piece.pauseMs));
            }
            ::send(connection, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
        }
        return reply.closeAfter;
    }

    Reply Next(std::string const& command) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Commands.push_back(command);
        auto const found = m_Script.find(command.substr(0, command.find(',')));
        if (found == m_Script.end() || found->second.empty()) return Say("ACK");
        std::vector<Reply>& replies = found->second;
        Reply const reply = replies.front();
        if (replies.size() > 1) replies.erase(replies.begin());
        return reply;
    }

    int m_Listener = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Connections{0};
    mutable std::mutex m_Mutex;
    std::map<std::string, std::vector<Reply>> m_Script;
    std::vector<std::string> m_Commands;
    std::thread m_Thread;
};
