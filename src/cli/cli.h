// `vrax-cli`: the command-line wallet and miner, as a function the program's
// main() and the tests both call.
//
// run_cli never throws: every failure is one line on `err` and a non-zero
// result (1 for a refused operation, 2 for a usage error). Nothing on bad
// input changes the wallet file. Not thread-safe as a whole; StopFlag is.
#pragma once

#include "crypto/secure.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrax::cli {

// Asks for a secret on the user's terminal without echo.
class SecretPrompt {
public:
    virtual ~SecretPrompt() = default;
    // False when there is no terminal to ask on.
    virtual bool available() const = 0;
    // The line typed (without its line end), or nullopt when input ended.
    virtual std::optional<crypto::SecureString> read_secret(const std::string& prompt) = 0;
};

// Ends a running `mine` command (Ctrl-C). Thread-safe.
class StopFlag {
public:
    // Asks the armed command to stop; false when none is armed or a stop was
    // already asked for (the caller then ends the program itself).
    bool request_if_armed();
    void request();
    bool requested() const;
    void set_armed(bool armed);

private:
    mutable std::mutex mutex_;  // guards armed_ and requested_
    bool armed_ = false;
    bool requested_ = false;
};

struct CliStreams {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// args: the command line without the program name. protect_secrets, when
// given, is called once the command line names a command that reads a
// passphrase or a key (create, import, export, send), before anything is
// read: the program turns core dumps off there (crypto/secure.h).
int run_cli(const std::vector<std::string>& args, CliStreams io, SecretPrompt* prompt,
            StopFlag& stop, const std::function<void()>& protect_secrets = {});

// The longest line read_secret_line takes, in bytes, without its line end.
inline constexpr std::size_t MAX_SECRET_LINE = 4096;

// Thrown by read_secret_line for a line longer than MAX_SECRET_LINE.
class SecretLineTooLong : public std::runtime_error {
public:
    SecretLineTooLong();
};

// Reads one line from in into a wiped-on-free buffer, without "\n" or "\r\n".
// nullopt when the input ended before any character. Throws SecretLineTooLong
// once the line runs past MAX_SECRET_LINE bytes; the rest of it stays unread.
std::optional<crypto::SecureString> read_secret_line(std::istream& in);

}  // namespace vrax::cli
