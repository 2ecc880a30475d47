// vrax-cli: the command-line wallet and miner. Everything but the terminal,
// the signals and the process's protection of its secrets lives in the cli
// library (cli/cli.h).
#include "cli/cli.h"
#include "crypto/secure.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <termios.h>
#include <unistd.h>

namespace {

// Turns echo off on the terminal while a secret is typed, and puts it back
// also when the program is interrupted in the middle.
class TerminalPrompt : public vrax::cli::SecretPrompt {
public:
    bool available() const override { return isatty(STDIN_FILENO) == 1; }

    std::optional<vrax::crypto::SecureString> read_secret(const std::string& prompt) override {
        std::cerr << prompt << std::flush;
        termios old{};
        const bool have_terminal = tcgetattr(STDIN_FILENO, &old) == 0;
        if (have_terminal) {
            termios quiet = old;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            std::lock_guard lock(mutex_);
            saved_ = old;
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        try {
            auto line = vrax::cli::read_secret_line(std::cin);
            restore();
            return line;
        } catch (...) {
            restore();  // a line past the bound still gets its echo back
            throw;
        }
    }

    // Puts the terminal back as it was before a prompt, if one is open.
    void restore() {
        std::lock_guard lock(mutex_);
        if (saved_) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &*saved_);
            saved_.reset();
        }
    }

private:
    std::mutex mutex_;  // guards saved_
    std::optional<termios> saved_;
};

}  // namespace

int main(int argc, char** argv) {
    // Ctrl-C and SIGTERM are taken by a watcher thread: while mining they stop
    // the miner cleanly; otherwise they end the program at once, after the
    // terminal's echo is back on. Blocked here, before any thread exists, so
    // every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    TerminalPrompt prompt;
    vrax::cli::StopFlag stop;
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        const timespec tick{0, 200 * 1000 * 1000};
        while (!finished.load()) {
            const int sig = sigtimedwait(&signals, nullptr, &tick);
            if (sig < 0) {
                continue;
            }
            if (!stop.request_if_armed()) {
                prompt.restore();
                std::cerr << std::endl;
                std::_Exit(128 + sig);
            }
        }
    });

    std::vector<std::string> args(argv + 1, argv + argc);
    // Commands that read a passphrase or a key turn core dumps off and keep
    // key bytes out of swap before they read it; the others (mine above all)
    // stay as debuggable as any program.
    const int status = vrax::cli::run_cli(args, {std::cin, std::cout, std::cerr}, &prompt, stop,
                                          [] { vrax::crypto::protect_process_secrets(); });
    finished = true;
    watcher.join();
    return status;
}
