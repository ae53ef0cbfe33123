// A stand-in for the agent host's hook runner, as the host's hooks and
// plugins references describe it: the command hooks come from the settings
// document's "hooks" and from each installed plugin's hooks/hooks.json (the
// plugin's folder being the installPath that
// ~/.claude/plugins/installed_plugins.json records), ${CLAUDE_PLUGIN_ROOT}
// expanded to that folder; a hook runs through the shell with the hook input
// on its standard input; a synchronous hook is waited for, an async one
// ("async" or "asyncRewake") runs in the background; an asyncRewake hook that
// ends with 2 has its standard error shown to the agent as its next prompt
// (queued while a turn runs); background hooks get SIGTERM when the session
// ends and are killed at their timeout (600 s unless the hook gives one).
// Where the references say nothing, this host chooses, and the tests depend
// on it: each hook runs in a process group of its own, the signals go to that
// group, the kill at the timeout is SIGKILL, and a hook's streams are files
// read once it has ended. POSIX only (fork, exec and signals).
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::testing {

// One command hook as the host holds it.
struct HostHook {
    std::string event;    // "Stop", "SessionStart", ...
    std::string command;  // with ${CLAUDE_PLUGIN_ROOT} expanded
    bool async = false;   // "async", or implied by "asyncRewake"
    bool async_rewake = false;
    std::chrono::seconds timeout{600};
    std::optional<std::filesystem::path> plugin_root;  // for a plugin's hook
};

// The command hooks of `document`, a JSON object whose "hooks" maps events
// to matcher groups of hooks (the settings' shape and hooks.json's), with
// ${CLAUDE_PLUGIN_ROOT} in each command replaced by `plugin_root` when the
// hooks are a plugin's. Hooks of another type are left out. Fails with a line
// when the document is not of that shape.
[[nodiscard]] std::expected<std::vector<HostHook>, std::string> hooks_of(
    std::string_view document, const std::optional<std::filesystem::path>& plugin_root);

// The hooks the host runs for the user whose home is `home`: those of the
// settings document `settings` when it exists, then those of every install
// of every plugin that home/.claude/plugins/installed_plugins.json records,
// read from its installPath's hooks/hooks.json. Fails with a line naming the
// file that cannot be read or is not of its shape.
[[nodiscard]] std::expected<std::vector<HostHook>, std::string> load_host_hooks(
    const std::filesystem::path& home, const std::filesystem::path& settings);

// A throwaway host home with our plugin installed the way the host installs
// it: `script` (scripts/package-plugin) builds the marketplace folder from the
// executable `vesk` into root/marketplace, the plugin is copied to the
// host's plugin cache root/home/.claude/plugins/cache/kelbra/ruq/VERSION, and
// root/home/.claude/plugins/installed_plugins.json records ruq@kelbra with
// that installPath. Fails with a line when the script fails.
struct PluginHome {
    std::filesystem::path home;
    std::filesystem::path marketplace;
    std::filesystem::path install_path;
};
[[nodiscard]] std::expected<PluginHome, std::string> install_plugin(
    const std::filesystem::path& script, const std::string& vesk,
    const std::filesystem::path& root);

// The pids of the processes, other than this one, that hold `file` open.
[[nodiscard]] std::vector<long> holders_of(const std::filesystem::path& file);

class StandInHost {
  public:
    // A hook that has ended, as the host saw it.
    struct Ended {
        long pid = 0;
        std::string event;
        int exit_status = -1;  // -1 when a signal ended it
        int signal = 0;
        bool timed_out = false;  // killed by the host at its timeout
        std::string output;
        std::string errors;
        // Processes that still held the hook's standard error open when it
        // ended (a host that reads it to its end would wait for them).
        std::vector<long> errors_held_by;
    };

    // `hooks` run with `input` on their standard input and the variables of
    // `env` added to this process's environment; their streams are kept in
    // files under `logs`.
    StandInHost(std::vector<HostHook> hooks, std::string input, std::filesystem::path logs,
                std::vector<std::pair<std::string, std::string>> env = {});
    StandInHost(const StandInHost&) = delete;
    StandInHost& operator=(const StandInHost&) = delete;
    // Ends the session (end_session) when it has not ended.
    ~StandInHost();

    // Runs the hooks of `event`: each synchronous one to its end (killed at
    // its timeout), each async one started in the background. What the
    // synchronous ones wrote to standard output, in order.
    std::string run_event(std::string_view event);

    // Collects the background hooks that have ended (an asyncRewake hook
    // that ended with 2 queues its standard error as a prompt) and kills
    // those past their timeout.
    void poll();

    // The next prompt for the idle agent: the oldest queued wake text.
    [[nodiscard]] std::optional<std::string> next_prompt();

    // The background hooks still running, oldest first.
    [[nodiscard]] std::vector<long> running() const;

    // Sends `signal` to the process group of the background hook `pid`.
    bool signal(long pid, int signal) const;

    // The session ends: SIGTERM to every background hook, each waited for up
    // to `grace` and killed after it. How many had to be killed.
    int end_session(std::chrono::milliseconds grace = std::chrono::seconds(10));

    // Every hook that has ended, in the order the host saw them end.
    [[nodiscard]] const std::vector<Ended>& ended() const { return ended_; }

  private:
    struct Running {
        long pid = 0;
        HostHook hook;
        std::filesystem::path output;
        std::filesystem::path errors;
        std::chrono::steady_clock::time_point deadline;
    };

    Running start(const HostHook& hook);
    // The end of `run` once it has ended (reaped); nothing while it runs.
    std::optional<Ended> reap(const Running& run, bool timed_out);

    std::vector<HostHook> hooks_;
    std::filesystem::path input_file_;
    std::filesystem::path logs_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<Running> background_;
    std::deque<std::string> prompts_;
    std::vector<Ended> ended_;
    int started_ = 0;
    bool session_ended_ = false;
};

}  // namespace vesk::testing
