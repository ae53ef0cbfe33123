/*
 * Two halves of a handoff are decided here: whether a candidate executable speaks the same formats
 * as this one, and how open descriptors are named in a line of text. For the first, the candidate
 * is run as a program and its output compared with the line this executable would print itself, so
 * both sides build it from the same function. For the second, one function writes the words and
 * another reads them back through small strict helpers, so a new kind of word has to be added to
 * both. Refusals and malformed text come back as values, and no state is kept between calls.
 */
#include "live/handoff_protocol.hpp"

#include <charconv>
#include <climits>
#include <vector>

#include "base/decimal.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

// A plain decimal from 0 to `most`: digits only, no sign, no leading zero.
std::optional<std::int64_t> plain_number(std::string_view text, std::int64_t most) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing "5x" succeeds with 5 but stops before the end, so the end pointer is compared too; a
    // number too large for 64 bits sets the error code.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || value < 0 ||
        value > most) {
        return std::nullopt;
    }
    return value;
}

// The pieces of `text` between single spaces; an empty piece where two
// spaces meet or a space ends the text.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    for (;;) {
        const auto space = text.find(' ');
        // Without a space this takes all that is left, so even an empty text yields one piece and
        // the caller may use front().
        result.push_back(text.substr(0, space));
        if (space == std::string_view::npos) return result;
        text.remove_prefix(space + 1);
    }
}

// Sets `slot` from `value` unless it is set already or `value` is no descriptor.
bool take_descriptor(std::optional<std::int64_t>& slot, std::string_view value) {
    const auto number = plain_number(value, INT_MAX);
    // A slot already filled means the word came twice, which is refused rather than letting the
    // last one win.
    if (slot || !number) return false;
    slot = number;
    return true;
}

// Splits at the first colon: "7:1234" gives master 7 and process id 1234, while in "7:12:34" the
// rest "12:34" fails as a number.
bool take_terminal(std::optional<platform::CarriedTerminal>& slot, std::string_view value) {
    const auto colon = value.find(':');
    if (slot || colon == std::string_view::npos) return false;
    const auto master = plain_number(value.substr(0, colon), INT_MAX);
    const auto pid = plain_number(value.substr(colon + 1), INT_MAX);
    if (!master || !pid || *pid == 0) return false;
    slot = platform::CarriedTerminal{*master, static_cast<std::uint32_t>(*pid)};
    return true;
}

// Checks only the form, two digits to a byte: "0a1b" is taken, "0a1" and "0A" are not. The text is
// stored undecoded.
bool take_mode(std::optional<std::string>& slot, std::string_view value) {
    const bool hex = !value.empty() && value.size() % 2 == 0 &&
                     value.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (slot || !hex) return false;
    slot = std::string(value);
    return true;
}

}  // namespace

std::string handoff_probe_line() {
    return "vesk handoff: state " + decimal_text(HANDOFF_STATE_FORMAT) + ", carried " +
           decimal_text(CARRIED_PROTOCOL);
}

std::optional<ProbeRefusal> probe_refusal(
    const std::expected<platform::ProgramResult, std::error_code>& ran) {
    if (!ran) {
        if (ran.error() == std::errc::timed_out) {
            return ProbeRefusal{"it did not answer the handoff probe within " +
                                decimal_text(HANDOFF_PROBE_LIMIT.count()) + " ms"};
        }
        // Only a busy file sets the retry flag; the other refusals leave it at false.
        return ProbeRefusal{"it cannot be run: " + ran.error().message(),
                            ran.error() == std::errc::text_file_busy};
    }
    if (ran->exit_status != 0) {
        return ProbeRefusal{ran->exit_status < 0
                                ? std::string("the handoff probe ended by a signal")
                                : "the handoff probe ended with status " +
                                      decimal_text(ran->exit_status)};
    }
    // An exact match, so extra output around the right line also refuses the candidate.
    if (ran->output != handoff_probe_line() + "\n") {
        // The quoted answer is cut to its first line and 80 bytes, which keeps the message short
        // whatever the candidate prints.
        const auto first = ran->output.substr(0, ran->output.find('\n'));
        return ProbeRefusal{"it answered the handoff probe with \"" + first.substr(0, 80) +
                            "\", not \"" + handoff_probe_line() + "\""};
    }
    return std::nullopt;
}

std::optional<ProbeRefusal> probe_successor(const std::filesystem::path& candidate) {
    const auto program = platform::path_to_utf8(candidate);
    if (!program) return ProbeRefusal{"its path is not UTF-8"};
    return probe_refusal(platform::run_program(
        {*program, "live", std::string(HANDOFF_PROBE_OPTION)}, "", HANDOFF_PROBE_LIMIT));
}

std::string carried_text(const CarriedDescriptors& carried) {
    std::string text = decimal_text(CARRIED_PROTOCOL);
    const auto add = [&text](std::string_view name, const std::optional<std::int64_t>& fd) {
        // An absent descriptor leaves no word, since 0 is itself a valid descriptor and could not
        // stand for "none".
        if (!fd) return;
        text.append(" ").append(name).append("=");
        append_decimal(text, *fd);
    };
    add("live", carried.live_lock);
    add("perch", carried.perch_lock);
    add("pane", carried.pane_lock);
    if (carried.terminal) {
        text.append(" terminal=");
        append_decimal(text, carried.terminal->master);
        text.push_back(':');
        append_decimal(text, carried.terminal->pid);
    }
    if (carried.person_mode) text.append(" mode=").append(*carried.person_mode);
    return text;
}

std::optional<CarriedDescriptors> parse_carried(std::string_view text) {
    const auto all = words(text);
    // An unreadable version is an empty optional, which also differs from the number, so one
    // comparison refuses both cases.
    if (plain_number(all.front(), INT_MAX) != CARRIED_PROTOCOL) return std::nullopt;
    CarriedDescriptors carried;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto word = all[i];
        const auto equals = word.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const auto name = word.substr(0, equals);
        const auto value = word.substr(equals + 1);
        // For "1 live=5 perch=6" the loop fills live_lock with 5, then perch_lock with 6; the
        // words may come in another order. A lone "1" gives a result with nothing set, not a
        // failure.
        const bool taken = name == "live"       ? take_descriptor(carried.live_lock, value)
                           : name == "perch"    ? take_descriptor(carried.perch_lock, value)
                           : name == "pane"     ? take_descriptor(carried.pane_lock, value)
                           : name == "terminal" ? take_terminal(carried.terminal, value)
                           : name == "mode"     ? take_mode(carried.person_mode, value)
                                                : false;
        // One bad word discards those already read, so the caller never gets a partial set.
        if (!taken) return std::nullopt;
    }
    return carried;
}

}  // namespace vesk
