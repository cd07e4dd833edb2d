// The hotel's events as the event commands and the HTTP API both take them: one request record (a JSON object with
// "kind" and the kind's fields), checked with the validation module, recorded with its guest data in the store and
// queued for the daemon. The caller holds the transaction (the API's batch is one for all its events).
#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace roomlink::host {

// What the request's fields are called in the refusals: "guest_id" (the API) or "--guest-id" (the command line).
enum class FieldNaming { kApi, kOptions };

// How far in the past a wake-up may be and still be taken without ring_now: clients' clocks run a little apart.
inline constexpr int kWakeUpGraceSeconds = 5 * 60;
// The bounds of a wake-up call's own follow-up policy (the settings wakeup_follow_ups and wakeup_follow_up_minutes).
inline constexpr int kMaxFollowUps = 10;
inline constexpr int kMaxFollowUpMinutes = 120;

// A request that cannot be queued: why (what()), the HTTP status it stands for, and the field at fault.
struct EventRefusal : std::runtime_error {
    EventRefusal(int status, const std::string &why, std::string at) : std::runtime_error(why), status(status), field(std::move(at)) {}
    int status;
    std::string field;
};

// Kinds: check-in, check-out, move, guest-data, wakeup-set, wakeup-cancel, class, dnd, lamp, voicemail,
// message-send, message-delete (docs/api.md lists their fields). Returns the queued event's id; throws
// EventRefusal, or DatabaseError when the store cannot write. prefix goes before every field name (a batch's
// "events[3]."); commandId: the fabric's command that the event carries out, kept with it.
int64_t queueHotelEvent(Store &store, const nlohmann::ordered_json &request, FieldNaming naming, const std::string &prefix = {},
                        const std::string &commandId = {});

// Why a wake-up at wakeAt ("YYYY-MM-DD HH:MM:SS", local time) is refused at now, or empty when it is taken.
std::string wakeUpInPast(const std::string &wakeAt, time_t now, bool ringNow, FieldNaming naming, const std::string &prefix = {});

// The kind's name of a host event code ("76": "check-in"), "unknown" for others.
std::string eventKind(const std::string &code);

}  // namespace roomlink::host
