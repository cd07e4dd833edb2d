// A host loads libroomlink.so the way a real one does, finds Run by name, and runs a short session.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support/test_host.h"

namespace roomlink {
namespace {

using testing::commandOf;
using testing::exchangeMessage;
using testing::TestHost;

TEST(SharedLibrary, RunLogsInAnswersAndLogsOutThroughTheExportedSymbol) {
    void *library = dlopen(ROOMLINK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto run = reinterpret_cast<RoomlinkRunFn>(dlsym(library, "Run"));
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(dlsym(library, "_ZN8roomlink11runMainLoopERK13HostCallbacks"), nullptr);  // nothing else is visible

    // The library keeps its own real clock; this session needs no time to pass.
    TestHost host;
    host.queueAfterLogIn(exchangeMessage("VIPLinkStatus", 42));
    EXPECT_EQ(run(host.callbacks()), 0);
    EXPECT_EQ(host.sentCommands(), (std::vector<std::string>{"VIPBind", "VIPAcknowledgement", "VIPUnbind"}));
    EXPECT_EQ(host.logTexts().front(), "Poslan je VIPBind");
    EXPECT_EQ(host.linkStatuses.front(), 0);

    TestHost again;  // Run may be called again
    again.stopAnswers = {1};
    EXPECT_EQ(run(again.callbacks()), 0);
    EXPECT_EQ(again.sentCommands(), std::vector<std::string>{"VIPUnbind"});
    dlclose(library);
}

}  // namespace
}  // namespace roomlink
