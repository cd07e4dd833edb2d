#include "faults.h"

#include "message.h"

namespace roomlink::exchange {

bool Faults::aims(std::string_view target, std::string_view command) {
    if (!target.empty()) return sameCommand(target, command);
    return !sameCommand(command, "VIPBind");
}

bool Faults::any() const {
    return nakCode || answerLateMs > 0 || noAnswer || foreignSequence || dropAfter > 0 || noise || splitBytes ||
           flood > 0;
}

std::string Faults::describe() const {
    std::string out;
    auto add = [&](const std::string &part) { out += (out.empty() ? "" : ", ") + part; };
    if (nakCode) add("negative answers with code " + std::to_string(*nakCode) + (nakCommand.empty() ? "" : " to " + nakCommand));
    if (answerLateMs > 0) add("answers " + std::to_string(answerLateMs) + " ms late");
    if (noAnswer) add("no answer" + (noAnswerCommand.empty() ? std::string() : " to " + noAnswerCommand));
    if (foreignSequence) add("foreign sequence numbers");
    if (dropAfter > 0) add("drop after " + std::to_string(dropAfter) + " messages");
    if (noise) add("noise between frames");
    if (splitBytes) add("one byte per write");
    if (flood > 0) add("flood of " + std::to_string(flood) + " during waits");
    return out.empty() ? "none" : out;
}

}  // namespace roomlink::exchange
