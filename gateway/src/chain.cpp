#include "chain.h"

#include <nats/nats.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace roomlink::gateway {
namespace {

std::string natsText(natsStatus s, jsErrCode code = static_cast<jsErrCode>(0)) {
    std::string out = natsStatus_GetText(s);
    const char *detail = nats_GetLastError(nullptr);
    if (detail != nullptr && *detail != 0 && out != detail) out += std::string(": ") + detail;
    if (code != 0) out += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    return out;
}

extern "C" void onConnected(natsConnection *, void *) {}

extern "C" void onPosting(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
    natsMsg_Destroy(msg);
    static_cast<Chain *>(closure)->postingArrived();
}

// "2027-01-02T18:00:00.123456789Z", as the stream stamps a direct read, in nanoseconds since the epoch.
int64_t parseStamp(const char *text) {
    if (text == nullptr) return 0;
    struct tm t{};
    const char *rest = strptime(text, "%Y-%m-%dT%H:%M:%S", &t);
    if (rest == nullptr) return 0;
    int64_t ns = static_cast<int64_t>(timegm(&t)) * 1000000000;
    if (*rest == '.') {
        int64_t scale = 100000000;
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10) ns += (*rest - '0') * scale;
    }
    return ns;
}

Read fromMessage(natsStatus s, natsMsg *m, StreamRecord &out, std::string &error) {
    if (s == NATS_NOT_FOUND) return Read::kNone;
    if (s != NATS_OK) {
        error = natsText(s);
        return Read::kUnavailable;
    }
    const char *value = nullptr;
    out.subject = natsMsgHeader_Get(m, "Nats-Subject", &value) == NATS_OK && value != nullptr ? value : natsMsg_GetSubject(m);
    value = nullptr;
    out.sequence = natsMsgHeader_Get(m, "Nats-Sequence", &value) == NATS_OK && value != nullptr ? strtoull(value, nullptr, 10) : natsMsg_GetSequence(m);
    value = nullptr;
    out.timeNs = natsMsgHeader_Get(m, "Nats-Time-Stamp", &value) == NATS_OK ? parseStamp(value) : natsMsg_GetTime(m);
    const char *data = natsMsg_GetData(m);
    out.data.assign(data == nullptr ? "" : data, static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    return Read::kFound;
}

}  // namespace

struct Chain::Impl {
    std::vector<std::string> servers;
    bool tls = false;
    std::string caFile, user, password;
    natsConnection *nc = nullptr;
    natsSubscription *postings = nullptr;
    jsCtx *js = nullptr;
    ~Impl() {
        volatile char *p = password.data();
        for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
    }
};

Chain::Chain(const GatewaySettings &settings) : impl_(std::make_unique<Impl>()) {
    impl_->servers = settings.servers;
    impl_->tls = settings.tls;
    impl_->caFile = settings.caFile;
    impl_->user = settings.user;
    impl_->password = settings.password;
}

Chain::~Chain() {
    if (impl_->postings != nullptr) natsSubscription_Destroy(impl_->postings);
    if (impl_->js != nullptr) jsCtx_Destroy(impl_->js);
    if (impl_->nc != nullptr) {
        natsConnection_Close(impl_->nc);
        natsConnection_Destroy(impl_->nc);
    }
}

bool Chain::start(std::string &error) {
    natsOptions *o = nullptr;
    natsStatus s = natsOptions_Create(&o);
    std::vector<const char *> urls;
    for (const std::string &u : impl_->servers) urls.push_back(u.c_str());
    if (s == NATS_OK) s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetUserInfo(o, impl_->user.c_str(), impl_->password.c_str());
    if (s == NATS_OK) s = natsOptions_SetName(o, "roomlink-gateway");
    // Replies come to the gateway user's own inboxes, which are all that user may read besides the postings.
    if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(o, ("_INBOX_" + impl_->user).c_str());
    if (s == NATS_OK && impl_->tls) s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK && impl_->tls && !impl_->caFile.empty()) s = natsOptions_LoadCATrustedCertificates(o, impl_->caFile.c_str());
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, 500);
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(o, true, onConnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetTimeout(o, 2000);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(o, 5000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
    if (s != NATS_OK) {
        error = "fabric: " + natsText(s);
        natsOptions_Destroy(o);
        return false;
    }
    s = natsConnection_Connect(&impl_->nc, o);
    natsOptions_Destroy(o);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        error = "fabric: " + natsText(s);
        return false;
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 5000;
    s = natsConnection_JetStream(&impl_->js, impl_->nc, &jo);
    // Only a wake-up for the feed's long polls: without it they look again every half second.
    if (s == NATS_OK) natsConnection_Subscribe(&impl_->postings, impl_->nc, "roomlink.*.postings", onPosting, this);
    if (s != NATS_OK) {
        error = "fabric: " + natsText(s);
        return false;
    }
    return true;
}

bool Chain::connected() const { return impl_->nc != nullptr && natsConnection_Status(impl_->nc) == NATS_CONN_STATUS_CONNECTED; }

Read Chain::last(const char *stream, const std::string &subject, StreamRecord &out, std::string &error) {
    jsDirectGetMsgOptions o;
    jsDirectGetMsgOptions_Init(&o);
    o.LastBySubject = subject.c_str();
    natsMsg *m = nullptr;
    natsStatus s = js_DirectGetMsg(&m, impl_->js, stream, nullptr, &o);
    return fromMessage(s, m, out, error);
}

Read Chain::next(const char *stream, const std::string &subject, uint64_t from, StreamRecord &out, std::string &error) {
    jsDirectGetMsgOptions o;
    jsDirectGetMsgOptions_Init(&o);
    o.Sequence = from;
    o.NextBySubject = subject.c_str();
    natsMsg *m = nullptr;
    natsStatus s = js_DirectGetMsg(&m, impl_->js, stream, nullptr, &o);
    return fromMessage(s, m, out, error);
}

Read Chain::at(const char *stream, uint64_t sequence, StreamRecord &out, std::string &error) {
    jsDirectGetMsgOptions o;
    jsDirectGetMsgOptions_Init(&o);
    o.Sequence = sequence;
    natsMsg *m = nullptr;
    natsStatus s = js_DirectGetMsg(&m, impl_->js, stream, nullptr, &o);
    return fromMessage(s, m, out, error);
}

Read Chain::range(const char *stream, uint64_t from, size_t count, std::vector<StreamRecord> &out, std::string &error) {
    out.clear();
    // One inbox for the lot, under the prefix that the gateway's user may read.
    static std::atomic<uint64_t> serial{0};
    std::string inbox = "_INBOX_" + impl_->user + ".range." + std::to_string(getpid()) + "." + std::to_string(++serial);
    std::string api = std::string("$JS.API.DIRECT.GET.") + stream;
    natsSubscription *sub = nullptr;
    natsStatus s = natsConnection_SubscribeSync(&sub, impl_->nc, inbox.c_str());
    std::string body;
    for (size_t i = 0; s == NATS_OK && i < count; ++i) {
        body = "{\"seq\":" + std::to_string(from + i) + "}";
        s = natsConnection_PublishRequest(impl_->nc, api.c_str(), inbox.c_str(), body.data(), static_cast<int>(body.size()));
    }
    if (s == NATS_OK) s = natsConnection_Flush(impl_->nc);
    std::vector<StreamRecord> got;
    got.reserve(count);
    for (size_t i = 0; s == NATS_OK && i < count; ++i) {
        natsMsg *m = nullptr;
        s = natsSubscription_NextMsg(&m, sub, 5000);
        if (s != NATS_OK) break;
        const char *seq = nullptr;
        if (natsMsgHeader_Get(m, "Nats-Sequence", &seq) != NATS_OK || seq == nullptr) {
            natsMsg_Destroy(m);  // a sequence the stream does not hold (404)
            continue;
        }
        StreamRecord r;
        std::string ignored;
        fromMessage(NATS_OK, m, r, ignored);
        got.push_back(std::move(r));
    }
    natsSubscription_Destroy(sub);
    if (s != NATS_OK) {
        error = natsText(s);
        return Read::kUnavailable;
    }
    // The answers come from any replica, in any order.
    std::sort(got.begin(), got.end(), [](const StreamRecord &a, const StreamRecord &b) { return a.sequence < b.sequence; });
    out = std::move(got);
    return out.empty() ? Read::kNone : Read::kFound;
}

bool Chain::subjects(const char *stream, const std::string &filter, std::vector<std::string> &out, std::string &error) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Stream.Info.SubjectsFilter = filter.c_str();
    jsStreamInfo *si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, impl_->js, stream, &o, &code);
    if (s != NATS_OK) {
        error = natsText(s, code);
        return false;
    }
    out.clear();
    if (si->State.Subjects != nullptr)
        for (int i = 0; i < si->State.Subjects->Count; ++i) out.emplace_back(si->State.Subjects->List[i].Subject);
    jsStreamInfo_Destroy(si);
    return true;
}

bool Chain::publish(const std::string &subject, const std::string &data, const std::string &msgId, uint64_t &sequence, bool &repeat,
                    std::string &error) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = msgId.c_str();
    jsPubAck *ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_Publish(&ack, impl_->js, subject.c_str(), data.data(), static_cast<int>(data.size()), &po, &code);
    if (s != NATS_OK) {
        error = natsText(s, code);
        jsPubAck_Destroy(ack);
        return false;
    }
    sequence = ack->Sequence;
    repeat = ack->Duplicate;
    jsPubAck_Destroy(ack);
    return true;
}

void Chain::postingArrived() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++postings_;
    }
    arrived_.notify_all();
}

void Chain::waitForPostings(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)),
                        [&] { return postings_.load() != seen || ended_.load(); });
}

void Chain::endWaits() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    arrived_.notify_all();
}

}  // namespace roomlink::gateway
