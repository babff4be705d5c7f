// A server that says what a test tells it, byte for byte, and the client run against it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "socket.h"

namespace zorvan::copy {

/// The server's end of one connection, control or data. Reading and writing end the script when they fail, or
/// take too long.
class peer {
  public:
    explicit peer(descriptor socket);

    void send(const std::string& bytes);
    /// Up to the end of the connection, which may be a reset.
    std::string receive_all();
    /// So many bytes.
    std::string receive(std::size_t count);
    /// Close it, so that the client sees a reset.
    void reset();
    /// Whether the client has reset the connection; after receive_all().
    bool was_reset() const { return was_reset_; }
    void close() { socket_.close(); }

    // -- of a control connection
    // ---------------------------------------------------------------------------------
    std::string read_line();
    /// The argument of the next command, which has to be this one; otherwise the test fails and the script
    /// ends.
    std::string expect(const std::string& verb);
    void say(const std::string& line) { send(line + "\r\n"); }
    /// Expect a command and answer it.
    std::string answer(const std::string& verb, const std::string& line);
    /// Everything up to and with TYPE I.
    void log_in();
    /// Answer EPSV. @return a listener
    descriptor passive();
    /// Answer EPRT. @return the address to connect to
    endpoint active();

  private:
    descriptor socket_;
    std::string pending_;
    bool was_reset_ = false;
};

/// A listener on the loopback interface.
descriptor listen_on_loopback();
/// The next connection of a listener. The script ends when there is none in time.
peer accept_data(const descriptor& listener);
/// A connection to the client, from this address.
peer connect_data(const endpoint& client, const std::string& from = "127.0.0.1");

/// A block of extended mode.
std::string block(unsigned bits, std::uint64_t offset, const std::string& data = {});

/// Runs scripts, one for each connection that comes, one after another.
class scripted_server {
  public:
    using script = std::function<void(peer&)>;

    explicit scripted_server(std::vector<script> scripts);
    ~scripted_server();
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    /// "ftp://user:secret@127.0.0.1:PORT" and the path.
    std::string url(const std::string& path) const;
    /// How many scripts came to their end.
    unsigned finished() const { return finished_; }
    /// Wait until all have.
    void join();

  private:
    descriptor listener_;
    std::vector<script> scripts_;
    std::atomic<unsigned> finished_ = 0;
    std::thread thread_;
};

struct run_result {
    exit_status status = exit_status::ok;
    std::string messages;
};

/// The client, in this process. @param interrupt  may be null
run_result run_client(std::vector<std::string> arguments, const flag* interrupt = nullptr);

}  // namespace zorvan::copy
