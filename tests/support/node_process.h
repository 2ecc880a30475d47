// Starts the built vrax-node (the path VRAX_NODE_BIN, defined by the test's
// build) as a child process for end-to-end tests.
//
// Its standard output and error go to files in a temporary folder, so a
// chatty node can never block on a full pipe. Every wait is bounded.
#pragma once

#include "support/temp_dir.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vrax::testing {

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Exit {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

class NodeProcess {
public:
    // Starts vrax-node with `args` in the working folder `cwd` (the test's
    // own when empty). Does not wait for it to listen; see wait_listening().
    explicit NodeProcess(std::vector<std::string> args, std::filesystem::path cwd = {}) {
        // A node that closes a connection mid-upload must fail the request,
        // not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        std::vector<std::string> argv_store{VRAX_NODE_BIN};
        argv_store.insert(argv_store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_store) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_file().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_file().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!cwd.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        }
        int rc = posix_spawn(&pid_, VRAX_NODE_BIN, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw std::runtime_error("cannot start " + std::string(VRAX_NODE_BIN));
        }
    }

    ~NodeProcess() {
        if (!exit_) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(30));
        }
    }

    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Waits for the "listening on http://HOST:PORT" line and returns the port.
    // Throws when the node ends first or nothing comes within 60 seconds.
    int wait_listening() {
        const std::string marker = "listening on http://";
        for (int i = 0; i < 600; ++i) {
            std::string out = read_text(out_file());
            auto at = out.find(marker);
            auto nl = at == std::string::npos ? std::string::npos : out.find('\n', at);
            if (nl != std::string::npos) {
                std::string url = out.substr(at + marker.size(), nl - at - marker.size());
                port_ = std::stoi(url.substr(url.rfind(':') + 1));
                return port_;
            }
            if (poll_exit()) {
                throw std::runtime_error("vrax-node ended before listening: " + exit_->err);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("vrax-node did not start listening");
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // A line of /proc/PID/status in kB ("VmHWM": peak resident memory), or -1.
    long status_kib(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(field + ":", 0) == 0) {
                return std::stol(line.substr(field.size() + 1));
            }
        }
        return -1;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A client for this node with generous limits.
    httplib::Client client(std::chrono::seconds timeout = std::chrono::seconds(30)) const {
        httplib::Client cli("127.0.0.1", port_);
        cli.set_connection_timeout(timeout);
        cli.set_read_timeout(timeout);
        cli.set_write_timeout(timeout);
        return cli;
    }

    // Sends the signal and waits for the end (bounded).
    Exit stop(int sig = SIGTERM) {
        ::kill(pid_, sig);
        return wait_exit(std::chrono::seconds(60));
    }

    // Waits for the process to end by itself (bounded).
    Exit wait_exit(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!poll_exit()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                throw std::runtime_error("vrax-node did not end in time");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return *exit_;
    }

    std::string out() const { return read_text(out_file()); }
    std::string err() const { return read_text(err_file()); }

private:
    std::filesystem::path out_file() const { return io_dir_.path() / "stdout.txt"; }
    std::filesystem::path err_file() const { return io_dir_.path() / "stderr.txt"; }

    bool poll_exit() {
        if (exit_) {
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) {
            return false;
        }
        Exit e;
        e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        e.out = out();
        e.err = err();
        exit_ = e;
        return true;
    }

    TempDir io_dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::optional<Exit> exit_;
};

// Runs vrax-node to its end (bounded) and gives its status and output.
inline Exit run_node(std::vector<std::string> args) {
    NodeProcess node(std::move(args));
    return node.wait_exit(std::chrono::seconds(60));
}

// A vrax-node on a free loopback port with its own data folder, listening.
inline std::unique_ptr<NodeProcess> start_node(const std::filesystem::path& data_dir,
                                               std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--host", "127.0.0.1",  "--port",
                                  "0",      "--data-dir", data_dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto node = std::make_unique<NodeProcess>(std::move(args));
    node->wait_listening();
    return node;
}

// The body of an answer, or a text naming why there is none (for test output).
inline std::string body_of(const httplib::Result& r) {
    if (!r) {
        return "<no answer: " + httplib::to_string(r.error()) + ">";
    }
    return r->body;
}

}  // namespace vrax::testing
