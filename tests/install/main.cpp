// Sends one message to a perch and drains it through the installed library,
// under the home RUQ_HOME names (the caller points it at a fresh directory).
// Exits 0 when the drained text is the one delivery of that message.
#include <cstdio>
#include <string>

#include "perch/home.hpp"
#include "spool/spool.hpp"

int main() {
    const std::string body = "hello from an installed vesk";
    const auto base = vesk::veskery_dir();
    if (auto sent = vesk::spool_message("consumer", "sender", body, base); !sent) {
        std::fprintf(stderr, "send failed: %s\n", sent.error().describe().c_str());
        return 1;
    }
    const auto drained = vesk::drain_all("consumer", base);
    if (!drained) {
        std::fprintf(stderr, "drain failed: %s\n", drained.error().describe().c_str());
        return 1;
    }
    const std::string expected = vesk::delivery_text("sender", body);
    if (drained->size() != 1 || drained->front() != expected ||
        drained->front().find(body) == std::string::npos) {
        std::fprintf(stderr, "drained %zu messages, expected the one delivery of the body\n",
                     drained->size());
        return 1;
    }
    const auto again = vesk::drain_all("consumer", base);
    if (!again || !again->empty()) {
        std::fprintf(stderr, "the message was delivered twice\n");
        return 1;
    }
    if (std::puts("vesk consumer: sent and drained one message") == EOF) return 1;
    return 0;
}
