/*
 * Runs command hooks as child processes and records how each one ended, from hook lists parsed out
 * of JSON files. A list from hooks_of or load_host_hooks goes into a StandInHost, where run_event
 * starts the matching hooks, waits for the synchronous ones itself and leaves the others in
 * background_. poll collects those, and next_prompt and end_session call it too. No thread watches
 * the background hooks, so a timeout there takes effect only when one of these calls is made. Each
 * finished child passes through reap once and then lands in ended_.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/stand_in_host.hpp"

// POSIX leaves it to the program to declare environ; start reads it to build each hook's
// environment.
extern char** environ;

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view PLUGIN_ROOT = "${CLAUDE_PLUGIN_ROOT}";
// reap does not block, so each waiting loop sleeps this long between two looks instead of
// spinning.
constexpr auto REAP_INTERVAL = std::chrono::milliseconds(5);

// Without a root the command comes back unchanged, placeholder included.
std::string expanded(std::string command, const std::optional<fs::path>& root) {
    if (!root) return command;
    for (auto at = command.find(PLUGIN_ROOT); at != std::string::npos;
         at = command.find(PLUGIN_ROOT, at)) {
        command.replace(at, PLUGIN_ROOT.size(), root->string());
        // The search goes on behind the inserted path, so a root that itself contains the
        // placeholder cannot loop forever. With root /p, "${CLAUDE_PLUGIN_ROOT}/a
        // ${CLAUDE_PLUGIN_ROOT}/b" is matched at 0, searched again from 2, matched at 5, and ends
        // as "/p/a /p/b".
        at += root->string().size();
    }
    return command;
}

// A stream file is created by the child, so it is missing when the child gave up before opening
// it; that reads as empty output.
std::string read_whole(const fs::path& file) {
    return fs::exists(file) ? read_bytes(file) : std::string();
}

}  // namespace

std::expected<std::vector<HostHook>, std::string> hooks_of(
    std::string_view document, const std::optional<fs::path>& plugin_root) {
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // turns into an error.
    const auto parsed = json::parse(document, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected("not a JSON object");
    std::vector<HostHook> hooks;
    // A document without "hooks" is valid and gives an empty list. The check must also come before
    // the lookup below, because operator[] on a const json may not be used with a missing key.
    if (!parsed.contains("hooks")) return hooks;
    const auto& events = parsed["hooks"];
    if (!events.is_object()) return std::unexpected("\"hooks\" is not an object");
    // A json object iterates its keys in sorted order, so events come out by name and not as
    // written. Groups and hooks are arrays and keep their order, which is the order run_event
    // starts them in.
    for (const auto& [event, groups] : events.items()) {
        if (!groups.is_array()) return std::unexpected(event + " is not an array");
        for (const auto& group : groups) {
            if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
                return std::unexpected(event + " holds a group without \"hooks\"");
            }
            for (const auto& hook : group["hooks"]) {
                // Tested before the command is looked at, so a hook of another type may lack one
                // without failing the document.
                if (!hook.is_object() || hook.value("type", "") != "command") continue;
                if (!hook.contains("command") || !hook["command"].is_string()) {
                    return std::unexpected(event + " holds a command hook without a command");
                }
                HostHook host_hook;
                host_hook.event = event;
                host_hook.command = expanded(hook["command"].get<std::string>(), plugin_root);
                host_hook.async_rewake = hook.value("asyncRewake", false);
                // asyncRewake alone makes the hook a background one: with "asyncRewake": true and
                // no "async", both flags end up true.
                host_hook.async = host_hook.async_rewake || hook.value("async", false);
                if (hook.contains("timeout")) {
                    if (!hook["timeout"].is_number()) {
                        return std::unexpected(event + " holds a timeout that is not a number");
                    }
                    // A fractional number loses its fraction here: 1.5 becomes 1 second.
                    host_hook.timeout = std::chrono::seconds(hook["timeout"].get<long>());
                }
                host_hook.plugin_root = plugin_root;
                hooks.push_back(std::move(host_hook));
            }
        }
    }
    return hooks;
}

std::expected<std::vector<HostHook>, std::string> load_host_hooks(const fs::path& home,
                                                                  const fs::path& settings) {
    std::vector<HostHook> hooks;
    if (fs::exists(settings)) {
        // Settings hooks belong to no plugin, so they get no root: their commands are not expanded
        // and start adds no CLAUDE_PLUGIN_ROOT for them.
        auto own = hooks_of(read_bytes(settings), std::nullopt);
        if (!own) return std::unexpected(settings.string() + ": " + own.error());
        hooks = std::move(*own);
    }
    const auto manifest = home / ".claude" / "plugins" / "installed_plugins.json";
    if (!fs::exists(manifest)) return hooks;
    const auto parsed = json::parse(read_bytes(manifest), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("plugins") ||
        !parsed["plugins"].is_object()) {
        return std::unexpected(manifest.string() + ": no \"plugins\" object");
    }
    // Plugins are visited in the sorted order of their names, and each install adds its hooks, so
    // a folder recorded twice has its hooks in the list twice.
    for (const auto& [name, installs] : parsed["plugins"].items()) {
        if (!installs.is_array()) return std::unexpected(manifest.string() + ": " + name);
        for (const auto& install : installs) {
            if (!install.is_object() || !install.contains("installPath") ||
                !install["installPath"].is_string()) {
                return std::unexpected(manifest.string() + ": " + name + " has no installPath");
            }
            const fs::path root = install["installPath"].get<std::string>();
            const auto file = root / "hooks" / "hooks.json";
            // A plugin need not have hooks; a missing hooks.json skips the install, while a
            // malformed one fails the whole load.
            if (!fs::exists(file)) continue;
            auto plugin_hooks = hooks_of(read_bytes(file), root);
            if (!plugin_hooks) return std::unexpected(file.string() + ": " + plugin_hooks.error());
            hooks.insert(hooks.end(), plugin_hooks->begin(), plugin_hooks->end());
        }
    }
    return hooks;
}

std::expected<PluginHome, std::string> install_plugin(const fs::path& script,
                                                      const std::string& vesk,
                                                      const fs::path& root) {
    PluginHome made{root / "home", root / "marketplace", {}};
    // The script gets the target folder and the executable as its two arguments. Failing to run it
    // and a non-zero exit are reported apart, the second with the script's own error text.
    const auto run = platform::run_program(
        {"bash", script.string(), made.marketplace.string(), vesk}, "", std::chrono::seconds(60));
    if (!run)
        return std::unexpected("cannot run " + script.string() + ": " + run.error().message());
    if (run->exit_status != 0) return std::unexpected(script.string() + ": " + run->errors);
    const auto source = made.marketplace / "plugins" / "ruq";
    // From here on problems are thrown rather than returned: a plugin.json that does not parse or
    // has no version raises a json exception.
    const auto plugin = json::parse(read_bytes(source / ".claude-plugin" / "plugin.json"));
    made.install_path = made.home / ".claude" / "plugins" / "cache" / "kelbra" / "ruq" /
                        plugin.at("version").get<std::string>();
    // The recursive copy does not create missing parent folders, so the whole path is made first.
    // The copy does not overwrite either, so `root` should be fresh for each call.
    fs::create_directories(made.install_path);
    fs::copy(source, made.install_path, fs::copy_options::recursive);
    // load_host_hooks expects an array of installs under each plugin name; json::array makes that
    // explicit, since nested braces alone could be taken for an object.
    json manifest = {{"version", 2},
                     {"plugins",
                      {{"ruq@kelbra", json::array({{{"scope", "user"},
                                                    {"installPath", made.install_path.string()},
                                                    {"version", plugin.at("version")}}})}}}};
    write_bytes(made.home / ".claude" / "plugins" / "installed_plugins.json", manifest.dump(2));
    return made;
}

std::vector<long> holders_of(const fs::path& file) {
    std::vector<long> holders;
    std::error_code error;
    // The links under /proc/PID/fd hold resolved absolute paths, so `file` is brought to that form
    // before comparing.
    const auto target = fs::weakly_canonical(file, error);
    const long self = static_cast<long>(::getpid());
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const auto name = process.path().filename().string();
        // Process folders in /proc have purely numeric names; the rest is skipped, which also
        // keeps stol from failing.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::stol(name);
        if (pid == self) continue;
        std::error_code ignored;
        // A process that has gone or whose descriptors may not be listed gives an empty iteration
        // and is passed over, so the result covers just the processes this one can inspect.
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
            std::error_code unreadable;
            const auto points = fs::read_symlink(fd.path(), unreadable);
            if (!unreadable && points == target) {
                holders.push_back(pid);
                // One match is enough; without the break a process holding the file on two
                // descriptors would be listed twice.
                break;
            }
        }
    }
    return holders;
}

// Members are initialized in the order they are declared, input_file_ before logs_, so `logs` is
// still intact when the input path is built from it. Swapping the two declarations would build
// that path from a moved-from value.
StandInHost::StandInHost(std::vector<HostHook> hooks, std::string input, fs::path logs,
                         std::vector<std::pair<std::string, std::string>> env)
    : hooks_(std::move(hooks)),
      input_file_(logs / "hook-input.json"),
      logs_(std::move(logs)),
      env_(std::move(env)) {
    fs::create_directories(logs_);
    write_bytes(input_file_, input);
}

// end_session sets the flag for good, so run_event should not start background hooks after it: the
// destructor would no longer end them.
StandInHost::~StandInHost() {
    if (!session_ended_) (void)end_session();
}

StandInHost::Running StandInHost::start(const HostHook& hook) {
    // The counter is not reset between events, so each start gets stream files of its own:
    // hook-1.out and hook-1.err, then hook-2.out and so on.
    const int number = ++started_;
    Running run;
    run.hook = hook;
    run.output = logs_ / ("hook-" + std::to_string(number) + ".out");
    run.errors = logs_ / ("hook-" + std::to_string(number) + ".err");
    run.deadline = std::chrono::steady_clock::now() + hook.timeout;
    // Everything the child needs is made before the fork.
    std::vector<std::string> settings;
    std::vector<std::pair<std::string, std::string>> added = env_;
    if (hook.plugin_root) added.emplace_back("CLAUDE_PLUGIN_ROOT", hook.plugin_root->string());
    // Inherited variables that are also given are dropped, so the child sees each such name once.
    // With HOME=/tmp/h given, the inherited HOME entry is left out and HOME=/tmp/h is appended
    // below.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view setting(*entry);
        const auto name = setting.substr(0, setting.find('='));
        bool replaced = false;
        for (const auto& given : added) replaced = replaced || given.first == name;
        if (!replaced) settings.emplace_back(setting);
    }
    for (const auto& [name, value] : added) settings.push_back(name + "=" + value);
    // These pointers lead into the strings of `settings`, which must not grow or change from here
    // until the fork.
    std::vector<char*> envp;
    for (auto& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    std::string command = hook.command;
    char* argv[] = {shell.data(), dash_c.data(), command.data(), nullptr};
    // The paths are turned into strings here because the child of a threaded process must not
    // allocate before exec: another thread may have held the heap's lock at the fork.
    const std::string in = input_file_.string();
    const std::string out = run.output.string();
    const std::string err = run.errors.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Each hook opens the input file itself and so reads from its start; a shared descriptor
        // would share the read position too.
        const int input = ::open(in.c_str(), O_RDONLY);
        const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed setup ends the child with 126 and a failed exec with 127. _exit is used so that
        // the child does not flush buffers or run exit handlers copied from the parent.
        if (input < 0 || output < 0 || errors < 0 || ::dup2(input, 0) < 0 ||
            ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0) {
            ::_exit(126);
        }
        ::close(input);
        ::close(output);
        ::close(errors);
        ::execve(shell.c_str(), argv, envp.data());
        ::_exit(127);
    }
    // Set on both sides, so that a signal sent at once finds the group.
    if (pid > 0) ::setpgid(pid, pid);
    run.pid = pid;
    return run;
}

// waitpid gives 0 while the child runs, hence the comparison with its pid. Call this no more after
// it has returned a value: the child is then gone, waitpid fails, and the hook would look as if it
// ran forever.
std::optional<StandInHost::Ended> StandInHost::reap(const Running& run, bool timed_out) {
    int raw = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(run.pid), &raw, WNOHANG);
    if (done != run.pid) return std::nullopt;
    Ended end;
    end.pid = run.pid;
    end.event = run.hook.event;
    end.exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    end.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    end.timed_out = timed_out;
    end.output = read_whole(run.output);
    end.errors = read_whole(run.errors);
    // The hook itself is already reaped, so what is found here are processes it left behind with
    // its error file open.
    end.errors_held_by = holders_of(run.errors);
    return end;
}

std::string StandInHost::run_event(std::string_view event) {
    std::string output;
    for (const auto& hook : hooks_) {
        if (hook.event != event) continue;
        auto run = start(hook);
        if (hook.async) {
            background_.push_back(std::move(run));
            continue;
        }
        bool timed_out = false;
        for (;;) {
            // Looking for the end before checking the deadline keeps a hook that finished in time
            // from being marked as timed out.
            if (auto end = reap(run, timed_out)) {
                output += end->output;
                ended_.push_back(std::move(*end));
                break;
            }
            // The flag limits this to one kill; the loop then goes on until reap sees the end and
            // records it with timed_out set. The negative pid addresses the whole group, so
            // children of the shell die too.
            if (!timed_out && std::chrono::steady_clock::now() >= run.deadline) {
                ::kill(-static_cast<pid_t>(run.pid), SIGKILL);
                timed_out = true;
            }
            std::this_thread::sleep_for(REAP_INTERVAL);
        }
    }
    return output;
}

void StandInHost::poll() {
    const auto now = std::chrono::steady_clock::now();
    for (auto run = background_.begin(); run != background_.end();) {
        const bool late = now >= run->deadline;
        // The hook has not been reaped yet, so its pid cannot have been given to another process
        // and the group is still its own.
        if (late) ::kill(-static_cast<pid_t>(run->pid), SIGKILL);
        auto end = reap(*run, late);
        if (!end && late) {
            // Killed: its end comes at once.
            while (!(end = reap(*run, true))) std::this_thread::sleep_for(REAP_INTERVAL);
        }
        if (!end) {
            ++run;
            continue;
        }
        // The text is copied before `end` is moved away on the next line. A hook ended by a signal
        // has status -1 and so queues nothing.
        if (run->hook.async_rewake && end->exit_status == 2) prompts_.push_back(end->errors);
        ended_.push_back(std::move(*end));
        // erase returns the following element, so the iterator is advanced by hand only for hooks
        // that stay.
        run = background_.erase(run);
    }
}

// Polls first, so an idle agent that just keeps asking also collects ended hooks and enforces
// their timeouts.
std::optional<std::string> StandInHost::next_prompt() {
    poll();
    if (prompts_.empty()) return std::nullopt;
    auto prompt = std::move(prompts_.front());
    prompts_.pop_front();
    return prompt;
}

// Does not poll, so a hook that ended since the last poll is still listed.
std::vector<long> StandInHost::running() const {
    std::vector<long> pids;
    for (const auto& run : background_) pids.push_back(run.pid);
    return pids;
}

// Only pids in background_ are accepted. Those are not reaped yet, so the signal cannot reach an
// unrelated process that reuses the number; any other pid gives false.
bool StandInHost::signal(long pid, int number) const {
    for (const auto& run : background_) {
        if (run.pid == pid) return ::kill(-static_cast<pid_t>(pid), number) == 0;
    }
    return false;
}

int StandInHost::end_session(std::chrono::milliseconds grace) {
    session_ended_ = true;
    // Hooks that ended before the session did are collected the usual way, so they get no SIGTERM
    // and can still queue a prompt.
    poll();
    for (const auto& run : background_) ::kill(-static_cast<pid_t>(run.pid), SIGTERM);
    // One deadline serves all hooks, as all were signalled together. With a grace of 10 s and two
    // hooks that ignore SIGTERM, the first is killed at about 10 s and the second right after it,
    // and the result is 2.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int killed = 0;
    for (auto& run : background_) {
        std::optional<Ended> end;
        while (!(end = reap(run, false))) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(-static_cast<pid_t>(run.pid), SIGKILL);
                ++killed;
                while (!(end = reap(run, true))) std::this_thread::sleep_for(REAP_INTERVAL);
                break;
            }
            std::this_thread::sleep_for(REAP_INTERVAL);
        }
        // At the session's end a wake is shown to nobody.
        ended_.push_back(std::move(*end));
    }
    // Every entry has been reaped by now; one left here would be waited for again by a later poll.
    background_.clear();
    return killed;
}

}  // namespace vesk::testing
