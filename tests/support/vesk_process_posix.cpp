/*
 * Starts a child with fork and execve and follows it by its process id. The constructor prepares
 * arguments and environment before the fork; wait() is the one place that reaps the child and
 * stores its status, which running() then consults. The destructor kills what still runs and calls
 * wait() so that no zombie stays behind.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "platform/platform.hpp"
#include "support/vesk_process.hpp"

extern char** environ;

namespace vesk::testing {

VeskProcess::VeskProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string> >& env,
                         const std::filesystem::path& errors) {
    // Everything the child needs is made before the fork: it only calls
    // async-signal-safe functions then.
    const std::string path = program.string();
    std::vector<std::string> texts{path};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in `texts`, which must not grow or change from here until
    // execve.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // The environment: this process's, with the variables of `env` replaced or added.
    std::vector<std::string> settings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view setting(*entry);
        const auto name = setting.substr(0, setting.find('='));
        bool replaced = false;
        // An inherited entry is dropped when `env` names it, so the child never gets two settings
        // of that name from this merge: with HOME given as /x, the old HOME=... is skipped and
        // HOME=/x is added below.
        for (const auto& given : env) replaced = replaced || given.first == name;
        if (!replaced) settings.emplace_back(setting);
    }
    for (const auto& [name, value] : env) settings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    const std::string errors_path = errors.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // A failed fork leaves -1 here, which the other methods check before using the id as a
    // process.
    pid_ = pid;
}

VeskProcess::~VeskProcess() {
    if (pid_ <= 0) return;
    if (running()) (void)signal(SIGKILL);
    (void)wait(std::chrono::milliseconds(5000));
}

bool VeskProcess::running() const {
    // Signal 0 only tests that the process exists. A child that has ended but is not reaped still
    // counts, so this turns false once wait() has collected it.
    return pid_ > 0 && !status_ && ::kill(static_cast<pid_t>(pid_), 0) == 0;
}

bool VeskProcess::signal(int number) const {
    return pid_ > 0 && ::kill(static_cast<pid_t>(pid_), number) == 0;
}

std::optional<int> VeskProcess::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int raw = 0;
        // WNOHANG returns 0 at once while the child runs, which lets the loop keep its own
        // deadline. A stored status skips the loop, so repeated calls give the same answer.
        const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
        platform::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

}  // namespace vesk::testing
