/*
 * Composes the plain English text that tells an agent its perch id, how its mail reaches it and
 * which commands to run. agent_context quotes the executable once and hands the quoted form on to
 * mail_route_line, while worker_context builds a separate text and does its own quoting. Nothing
 * is kept between calls.
 */
#include "host/agent_context.hpp"

#include "platform/platform.hpp"
#include "spool/frame.hpp"

namespace vesk {

std::string mail_route_line(const MailRoutes& routes, const PerchId& perch, std::string_view tool) {
    // An empty stop_hook compares unequal to any route, so a perch without a Stop hook falls
    // through to the branches below.
    if (routes.plugin || routes.stop_hook == MailRoute::Wake) {
        return "Your mail comes by itself: when you are idle, the wake hook starts your next turn "
               "with it.\n";
    }
    // With both flags set the live wrapper wins. An empty view means that neither types; the view
    // refers to string literals, so it stays valid throughout.
    const std::string_view typed = routes.live_wrapper ? "the live wrapper types it into your input"
                                   : routes.listener   ? "the pane listener types it into your pane"
                                                       : "";
    if (routes.stop_hook == MailRoute::Blocking) {
        std::string line = "Your mail comes when your turn ends (the Stop hook gives it to you)";
        if (!typed.empty()) line += "; while you are idle, " + std::string(typed);
        return line + ".\n";
    }
    if (!typed.empty())
        return "Your mail comes by itself: while you are idle, " + std::string(typed) + ".\n";
    // `tool` goes in as given, so the caller must have quoted it already, or a path with a space
    // would break the command.
    return "Nothing brings your mail by itself: take it with " + std::string(tool) + " drain " +
           perch.str() + "\n";
}

std::string agent_context(const PerchId& perch, std::string_view exe, const MailRoutes& routes) {
    const std::string& own = perch.str();
    const std::string tool = shell_quoted(exe);
    // The frame's first line exactly as the listener and the Stop hook type it.
    const std::string frame = frame_message("ID", "");
    // Cut at the first line feed, since the text below puts the header between quotes within one
    // sentence.
    const std::string header = frame.substr(0, frame.find('\n'));
    return "You are the agent at vesk perch " + own +
           "; other agents on this machine send you messages through it.\n"
           "A message arrives as your next input after the line \"" +
           header + "\", ID being the sender's perch.\n" + mail_route_line(routes, perch, tool) +
           "Send a message (reply to ID): " + tool + " send ID --from " + own + " -- 'TEXT'\n" +
           "See every perch and whether it is served: " + tool + " list\n";
}

std::string worker_context(const PerchId& worker, const PerchId& parent, std::string_view exe) {
    return "You are a worker of perch " + parent.str() +
           ", which started you and gave you your task as your first message.\n"
           "Report to " +
           parent.str() +
           " (results, questions, when you are done or stuck): " + shell_quoted(exe) + " send " +
           parent.str() + " --from " + worker.str() + " -- 'TEXT'\n";
}

bool context_switched_off() {
    const auto value = platform::env_var(NO_CONTEXT_VARIABLE);
    return value && !value->empty();
}

}  // namespace vesk
