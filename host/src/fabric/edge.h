// The property's edge of the chain's fabric, beside the driver's loop and never in its way: a relay thread that
// publishes the outbox in order to JetStream and deletes each row only after the stream's acknowledgement, and a
// command thread that takes the property's commands from its durable consumer, queues each as a hotel event and
// acknowledges it only after the local commit. Each thread has its own database connection; a fabric that cannot
// be reached only lets the backlog grow.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fabric_settings.h"

namespace roomlink::host {

class Metrics;

// The names every part of the chain agrees on.
inline constexpr const char *kPostingsStream = "ROOMLINK_POSTINGS";
inline constexpr const char *kEventsStream = "ROOMLINK_EVENTS";
inline constexpr const char *kHealthStream = "ROOMLINK_HEALTH";
inline constexpr const char *kCommandsStream = "ROOMLINK_COMMANDS";
std::string commandConsumer(const std::string &property);  // "edge-<property>"

class FabricEdge {
public:
    // wake: called after a command's event is committed, so the driver's loop takes it at once. metrics may be null.
    FabricEdge(const FabricSettings &settings, std::string dbPath, std::function<void()> wake, const Metrics *metrics);
    ~FabricEdge();  // stops the threads
    FabricEdge(const FabricEdge &) = delete;
    FabricEdge &operator=(const FabricEdge &) = delete;

    // Sets up the connection (which keeps trying in the background when no server answers yet) and the threads;
    // false with why only for settings that can never work.
    bool start(std::string &error);
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace roomlink::host
