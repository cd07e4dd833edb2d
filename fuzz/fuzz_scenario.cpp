// Fuzz target of the simulator's scenario reader. A scenario that reads holds actions in line order with times
// that are not negative, and printed back (each time in ms, each value quoted) it reads as the same actions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codepage.h"
#include "scenario.h"

namespace {

using namespace roomlink::exchange;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

std::string quoted(const std::string &utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string print(const std::vector<ScenarioAction> &actions) {
    std::string out;
    for (const ScenarioAction &a : actions) {
        out += (a.relative ? "+" : "@") + std::to_string(a.offsetMs) + "ms " + verbName(a.verb);
        for (const std::string &arg : a.args) out += " " + quoted(cp1250ToUtf8(arg));
        out += "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<ScenarioAction> actions;
    std::string error;
    if (!parseScenario(text, actions, error)) {
        check(error.rfind("line ", 0) == 0, "a refusal names its line");
        return 0;
    }
    int line = 0;
    for (const ScenarioAction &a : actions) {
        check(a.line > line && a.offsetMs >= 0, "actions in line order, times not negative");
        line = a.line;
    }
    std::vector<ScenarioAction> again;
    std::string printed = print(actions);
    check(parseScenario(printed, again, error), "a scenario printed back reads");
    check(again.size() == actions.size(), "printed back, as many actions");
    for (size_t i = 0; i < actions.size(); ++i)
        check(again[i].relative == actions[i].relative && again[i].offsetMs == actions[i].offsetMs && again[i].verb == actions[i].verb &&
                  again[i].args == actions[i].args,
              "printed back, the same actions");
    return 0;
}
