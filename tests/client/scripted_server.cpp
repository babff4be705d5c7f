// A scripted FTP server; see scripted_server.h.
#include "scripted_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "block_codec.h"
#include "copier.h"
#include "options.h"

namespace zorvan::copy {
namespace {

constexpr milliseconds patience{30'000};

/// Ends a script.
struct script_end {};

endpoint loopback(const std::string& address, unsigned port) {
    endpoint made;
    auto& four = reinterpret_cast<sockaddr_in&>(made.address);
    four.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &four.sin_addr);
    made.length = sizeof four;
    made.set_port(port);
    return made;
}

}  // namespace

peer::peer(descriptor socket) : socket_(std::move(socket)) {}

void peer::send(const std::string& bytes) {
    try {
        send_all(socket_.fd(), {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()},
                 clock::now() + patience, {});
    } catch (const failure&) {
        throw script_end();
    }
}

std::string peer::receive(std::size_t count) {
    std::vector<unsigned char> buffer(65536);
    while (pending_.size() < count) {
        std::size_t got = 0;
        try {
            got = copy::receive(socket_.fd(), buffer, clock::now() + patience, {});
        } catch (const failure&) {
            throw script_end();
        }
        if (got == 0) throw script_end();
        pending_.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
    const auto bytes = pending_.substr(0, count);
    pending_.erase(0, count);
    return bytes;
}

std::string peer::receive_all() {
    std::vector<unsigned char> buffer(65536);
    try {
        while (const auto got = copy::receive(socket_.fd(), buffer, clock::now() + patience, {})) {
            pending_.append(reinterpret_cast<const char*>(buffer.data()), got);
        }
    } catch (const failure& error) {
        EXPECT_EQ(error.status(), exit_status::receive_failed) << error.what();
        was_reset_ = true;
    }
    return std::exchange(pending_, {});
}

void peer::reset() {
    const linger now{1, 0};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    socket_.close();
}

std::string peer::read_line() {
    std::string line;
    while (!line.ends_with('\n')) {
        line += receive(1);
    }
    EXPECT_TRUE(line.ends_with("\r\n")) << line;
    return line.substr(0, line.size() - 2);
}

std::string peer::expect(const std::string& verb) {
    const auto line = read_line();
    const auto end = std::min(line.find(' '), line.size());
    if (line.substr(0, end) != verb) {
        ADD_FAILURE() << "the client said \"" << line << "\" instead of " << verb;
        throw script_end();
    }
    return end < line.size() ? line.substr(end + 1) : std::string();
}

std::string peer::answer(const std::string& verb, const std::string& line) {
    auto argument = expect(verb);
    say(line);
    return argument;
}

void peer::log_in() {
    say("220 ready");
    EXPECT_EQ(answer("USER", "331 password"), "user");
    EXPECT_EQ(answer("PASS", "230 welcome"), "secret");
    EXPECT_EQ(answer("TYPE", "200 ok"), "I");
}

descriptor peer::passive() {
    auto listener = listen_on_loopback();
    answer("EPSV", "229 ok (|||" + std::to_string(local_endpoint(listener.fd()).port()) + "|)");
    return listener;
}

endpoint peer::active() {
    const auto argument = answer("EPRT", "200 ok");
    const std::string_view begin = "|1|";
    const auto bar = argument.find('|', begin.size());
    if (!argument.starts_with(begin) || bar == std::string::npos || !argument.ends_with('|')) {
        ADD_FAILURE() << argument;
        throw script_end();
    }
    return loopback(argument.substr(begin.size(), bar - begin.size()),
                    static_cast<unsigned>(std::stoul(argument.substr(bar + 1))));
}

descriptor listen_on_loopback() {
    return listen_on(loopback("127.0.0.1", 0), 16);
}

peer accept_data(const descriptor& listener) {
    if (!wait_for(listener.fd(), POLLIN, clock::now() + patience, {})) throw script_end();
    endpoint from;
    return peer(accept_one(listener.fd(), from));
}

peer connect_data(const endpoint& client, const std::string& from) {
    descriptor made(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto own = loopback(from, 0);
    EXPECT_EQ(::bind(made.fd(), reinterpret_cast<const sockaddr*>(&own.address), own.length), 0);
    if (::connect(made.fd(), reinterpret_cast<const sockaddr*>(&client.address), client.length) != 0) {
        throw script_end();
    }
    return peer(std::move(made));
}

std::string block(unsigned bits, std::uint64_t offset, const std::string& data) {
    const auto head = gridftp::encode({static_cast<std::uint8_t>(bits), data.size(), offset});
    return std::string(reinterpret_cast<const char*>(head.data()), head.size()) + data;
}

scripted_server::scripted_server(std::vector<script> scripts)
    : listener_(listen_on_loopback()), scripts_(std::move(scripts)) {
    thread_ = std::thread([this] {
        for (const auto& each : scripts_) {
            try {
                auto control = accept_data(listener_);
                each(control);
                ++finished_;
            } catch (const script_end&) {
                // finished() tells.
            }
        }
    });
}

scripted_server::~scripted_server() {
    join();
}

void scripted_server::join() {
    if (thread_.joinable()) thread_.join();
}

std::string scripted_server::url(const std::string& path) const {
    return "ftp://user:secret@127.0.0.1:" + std::to_string(local_endpoint(listener_.fd()).port()) + path;
}

run_result run_client(std::vector<std::string> arguments, const flag* interrupt) {
    const flag none;
    run_result result;
    testing::internal::CaptureStderr();
    try {
        auto line = parse_command_line(std::move(arguments));
        result.status = copier(std::move(line.wanted.value()), interrupt ? *interrupt : none).run();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    result.messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.messages.find("secret"), std::string::npos) << result.messages;
    return result;
}

}  // namespace zorvan::copy
