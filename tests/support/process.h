// Runs a program of this build as a child process with pipes, for end-to-end
// tests: every wait is bounded, and a child left running is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrax::testing {

class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::string& input = "") {
        int in[2];
        int out[2];
        int err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
                close(fd);
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        // The input is small: it fits in the pipe, so this never blocks.
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
            close(in[1]);
            throw std::runtime_error("write to child failed");
        }
        close(in[1]);
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_fd_, err_fd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads until stdout holds `text` or the bound runs out; true when found.
    bool read_until(const std::string& text,
                    std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (out_.find(text) == std::string::npos) {
            if (!pump(deadline)) {
                return out_.find(text) != std::string::npos;
            }
        }
        return true;
    }

    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Reads both streams to their end and waits for the exit status (-1 when
    // the bound ran out and the child was killed).
    int finish(std::chrono::milliseconds bound = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (pump(deadline)) {
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads what is available; false when both streams ended or time is up.
    bool pump(std::chrono::steady_clock::time_point deadline) {
        if (out_fd_ < 0 && err_fd_ < 0) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200))) < 0) {
            return false;
        }
        read_ready(fds[0], out_fd_, out_);
        read_ready(fds[1], err_fd_, err_);
        return true;
    }
    static void read_ready(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            close(fd);
            fd = -1;
            return;
        }
        into.append(buf, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// The soft limit on core files of a running process as /proc shows it
// ("0", "unlimited", a number of bytes), or "" when it cannot be read.
inline std::string core_file_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    const std::string label = "Max core file size";
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(label)) {
            std::istringstream fields(line.substr(label.size()));
            std::string soft;
            fields >> soft;
            return soft;
        }
    }
    return "";
}

// Allows core files as far as the hard limit lets, for the programs started
// in one scope (they inherit it), so that a program's own refusal shows; puts
// the limit back at the end. allowed() is false when the hard limit is 0.
class CoreFilesAllowed {
public:
    CoreFilesAllowed() {
        ::getrlimit(RLIMIT_CORE, &saved_);
        rlimit wider = saved_;
        wider.rlim_cur = wider.rlim_max;
        ::setrlimit(RLIMIT_CORE, &wider);
    }
    ~CoreFilesAllowed() { ::setrlimit(RLIMIT_CORE, &saved_); }
    CoreFilesAllowed(const CoreFilesAllowed&) = delete;
    CoreFilesAllowed& operator=(const CoreFilesAllowed&) = delete;

    bool allowed() const { return saved_.rlim_max != 0; }
    // What /proc shows for a program started meanwhile that changed nothing.
    std::string shown() const {
        return saved_.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved_.rlim_max);
    }

private:
    rlimit saved_{};
};

}  // namespace vrax::testing
