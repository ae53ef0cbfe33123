/*
 * Locates the multiplexer's executable and builds the framed text of a message. The two are
 * independent: framing needs no Psmux handle.
 */
#include "delivery/psmux.hpp"

#include "perch/file_names.hpp"
#include "perch/home.hpp"
#include "platform/platform.hpp"

namespace vesk {

std::expected<Psmux, PsmuxError> Psmux::make() {
    auto path = bin_dir() / PSMUX_EXE;
    // Only presence counts: the entry is not checked for being a runnable file.
    if (platform::metadata(path)) return Psmux(std::move(path));
    return std::unexpected(PsmuxError{std::make_error_code(std::errc::no_such_file_or_directory),
                                      "psmux.exe not found at " + path.string()});
}

std::string frame_message(std::string_view sender, std::string_view body) {
    constexpr std::string_view from = " message from ";
    constexpr std::string_view close = " ---\n";
    std::string text;
    // The sum of all five pieces, so the appends below need no further allocation.
    text.reserve(INCOMING_SENTINEL.size() + from.size() + sender.size() + close.size() +
                 body.size());
    // Sender "ann" and body "hi" give "--- [INCOMING] message from ann ---", a line feed and "hi";
    // nothing is escaped here.
    text.append(INCOMING_SENTINEL).append(from).append(sender).append(close).append(body);
    return text;
}

}  // namespace vesk
