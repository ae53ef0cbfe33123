// The terminal multiplexer as the listener uses it: a few verbs on one pane,
// behind one interface so that a test can put its own model in its place.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Names the pane a program runs in, set by tmux (and psmux) in the pane.
inline constexpr std::string_view MULTIPLEXER_PANE_VARIABLE = "TMUX_PANE";

// A multiplexer call that failed: one line saying what was asked and why.
struct MultiplexerError {
    std::string message;

    bool operator==(const MultiplexerError&) const = default;
};

// What a pane runs and shows, as far as the multiplexer tells; an empty text
// is not known.
struct PaneState {
    std::string id;        // the pane's own name, such as "%3"
    std::string program;   // the name of its foreground program (tmux's pane_current_command)
    bool in_mode = false;  // showing a mode of the multiplexer's own (copy mode): keys go there
    std::string tty;       // its terminal device
    std::string server;    // the socket of the server that holds it
    // Why text may not be typed into it now although its program may take
    // text (a person typing there), as the end of a sentence; empty when it may.
    std::string not_ready;

    bool operator==(const PaneState&) const = default;
};

// The verbs a listener needs. Text goes to the multiplexer as data, never as
// key names or through a shell.
class Multiplexer {
  public:
    Multiplexer() = default;
    Multiplexer(const Multiplexer&) = delete;
    Multiplexer& operator=(const Multiplexer&) = delete;
    virtual ~Multiplexer() = default;

    // Stores `text` in the multiplexer's buffer `name`, replacing a buffer of
    // that name. Fails when the multiplexer refuses or cannot be run.
    [[nodiscard]] virtual std::expected<void, MultiplexerError> load_buffer(
        std::string_view name, std::string_view text) = 0;

    // Pastes the buffer `name` into `pane` as one paste, bracketed when the
    // program in the pane has asked for bracketed paste, line feeds kept as
    // line feeds, then deletes the buffer. Fails when the pane or the buffer
    // does not exist (the buffer is then left) or the multiplexer fails.
    [[nodiscard]] virtual std::expected<void, MultiplexerError> paste_buffer(
        std::string_view name, std::string_view pane) = 0;

    // Deletes the buffer `name`. Fails when it does not exist.
    [[nodiscard]] virtual std::expected<void, MultiplexerError> delete_buffer(
        std::string_view name) = 0;

    // Sends the one key named `key` (in the multiplexer's key names, such as
    // "Enter") to `pane`.
    [[nodiscard]] virtual std::expected<void, MultiplexerError> send_key(std::string_view pane,
                                                                         std::string_view key) = 0;

    // The text the pane shows now, one line per screen row (rows the
    // multiplexer wrapped itself joined into one), each ended by a line feed.
    [[nodiscard]] virtual std::expected<std::string, MultiplexerError> capture(
        std::string_view pane) = 0;

    // Whether `pane` exists. False also when no multiplexer server runs;
    // fails only when the multiplexer cannot be run at all.
    [[nodiscard]] virtual std::expected<bool, MultiplexerError> pane_exists(
        std::string_view pane) = 0;

    // What `pane` runs and shows; nothing when it does not exist (or has died
    // and is only kept on screen). Fails as pane_exists does. By default only
    // the pane's existence is known: its id is `pane`, the rest unknown.
    [[nodiscard]] virtual std::expected<std::optional<PaneState>, MultiplexerError> pane_state(
        std::string_view pane) {
        const auto exists = pane_exists(pane);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return std::optional<PaneState>();
        PaneState state;
        state.id = std::string(pane);
        return state;
    }

    // Told when a delivery into `pane` (its paste and Enters, or the Enters
    // of a left-over draft) has ended, submitted or not. A multiplexer that
    // keeps a person's keys back while a delivery runs lets them go now. By
    // default nothing.
    virtual void end_delivery(std::string_view pane) { (void)pane; }

    // Names the server this multiplexer asks, for messages ("tmux server -L
    // work"); empty when there is only one.
    [[nodiscard]] virtual std::string server_name() const { return {}; }
};

}  // namespace vesk
