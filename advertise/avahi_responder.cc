#include "advertise/avahi_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <poll.h>

#include <cerrno>
#include <mutex>

#include "core/log.h"

namespace kestrun {
namespace {

void avahiLogToLogger(AvahiLogLevel level, const char* text) {
    switch (level) {
        case AVAHI_LOG_ERROR:
            logError("avahi: %s", text);
            break;
        case AVAHI_LOG_WARN:
            logWarning("avahi: %s", text);
            break;
        case AVAHI_LOG_NOTICE:
        case AVAHI_LOG_INFO:
            logInfo("avahi: %s", text);
            break;
        default:
            logDebug("avahi: %s", text);
            break;
    }
}

// A signal delivered to this thread is no reason to stop the responder.
int pollIgnoringEintr(struct pollfd* fds, unsigned int nfds, int timeout, void*) {
    int r = ::poll(fds, nfds, timeout);
    if (r < 0 && errno == EINTR) return 0;
    return r;
}

class AvahiResponder final : public MdnsResponder {
  public:
    ~AvahiResponder() override { shutdown(); }

    int init() override {
        poll_ = avahi_simple_poll_new();
        if (poll_ == nullptr) return AVAHI_ERR_NO_MEMORY;
        avahi_simple_poll_set_func(poll_, pollIgnoringEintr, nullptr);

        AvahiServerConfig config;
        avahi_server_config_init(&config);
        config.publish_hinfo = 0;
        config.publish_workstation = 0;
        config.publish_domain = 0;
        config.publish_addresses = 1;  // clients resolve our host name to reach us
        config.use_ipv4 = 1;
        config.use_ipv6 = 1;
        int error = 0;
        // The callback may run before avahi_server_new returns; it receives
        // the server as its argument.
        server_ =
            avahi_server_new(avahi_simple_poll_get(poll_), &config, serverCallback, this, &error);
        avahi_server_config_free(&config);
        if (server_ == nullptr) {
            avahi_simple_poll_free(poll_);
            poll_ = nullptr;
            return error != 0 ? error : AVAHI_ERR_FAILURE;
        }
        return 0;
    }

    int registerService(const DnssdRecord& record, RegistrationListener* listener) override {
        if (!avahi_is_valid_service_name(record.instanceName.c_str()))
            return AVAHI_ERR_INVALID_SERVICE_NAME;
        if (!avahi_is_valid_service_type_generic(record.serviceType.c_str()))
            return AVAHI_ERR_INVALID_SERVICE_TYPE;
        if (record.txt.size() > kTxtStringMax || record.port > 0xFFFF)
            return AVAHI_ERR_INVALID_RECORD;
        record_ = record;
        listener_ = listener;
        wanted_ = true;
        // Probed together with the host name, which saves a second at start.
        // Should the host name be taken, the server callback withdraws the
        // service and publishes it again under the new name.
        return publish();
    }

    int renameService() override {
        char* next = avahi_alternative_service_name(record_.instanceName.c_str());
        if (next == nullptr) return AVAHI_ERR_NO_MEMORY;
        record_.instanceName = next;
        avahi_free(next);
        logInfo("Service name conflict, renaming dnssd service to \"%s\"",
                record_.instanceName.c_str());
        return publish();
    }

    int runStep(std::chrono::milliseconds maxWait) override {
        if (failed_) return AVAHI_ERR_FAILURE;
        // -1: until avahi's next timer, a packet or a wake.
        const int timeout = maxWait.count() < 0 ? -1 : static_cast<int>(maxWait.count());
        int r = avahi_simple_poll_iterate(poll_, timeout);
        if (r < 0) return AVAHI_ERR_FAILURE;
        return failed_ ? AVAHI_ERR_FAILURE : 0;
    }

    // The simple poll's own wake-up: a byte in its pipe, kept until the
    // next iteration if none runs now.
    void wake() override { avahi_simple_poll_wakeup(poll_); }

    void deregisterService() override {
        wanted_ = false;
        if (group_ != nullptr) {
            // Freeing a group queues goodbyes (TTL 0) for its records; the
            // server sends queued responses when it is freed.
            avahi_s_entry_group_free(group_);
            group_ = nullptr;
        }
    }

    void shutdown() override {
        deregisterService();
        if (server_ != nullptr) {
            avahi_server_free(server_);
            server_ = nullptr;
        }
        if (poll_ != nullptr) {
            avahi_simple_poll_free(poll_);
            poll_ = nullptr;
        }
    }

    std::string registeredName() const override { return record_.instanceName; }

  private:
    int publish() {
        if (group_ == nullptr) {
            group_ = avahi_s_entry_group_new(server_, groupCallback, this);
            if (group_ == nullptr) return avahi_server_errno(server_);
        } else {
            avahi_s_entry_group_reset(group_);
        }
        // One TXT string, stored as given: a length byte and the bytes.
        AvahiStringList* txt = avahi_string_list_add_arbitrary(
            nullptr, reinterpret_cast<const uint8_t*>(record_.txt.data()), record_.txt.size());
        int r = avahi_server_add_service_strlst(
            server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            record_.instanceName.c_str(), record_.serviceType.c_str(), "local", nullptr,
            static_cast<uint16_t>(record_.port), txt);
        avahi_string_list_free(txt);
        if (r == 0) r = avahi_s_entry_group_commit(group_);
        return r;
    }

    static void serverCallback(AvahiServer* server, AvahiServerState state, void* userdata) {
        auto* self = static_cast<AvahiResponder*>(userdata);
        if (self->server_ == nullptr) self->server_ = server;
        switch (state) {
            case AVAHI_SERVER_RUNNING:
                if (self->wanted_ && self->group_ == nullptr) self->publishFromCallback();
                break;
            case AVAHI_SERVER_COLLISION: {
                // Another host holds our host name: take avahi's next variant.
                char* next = avahi_alternative_host_name(avahi_server_get_host_name(server));
                if (next == nullptr) break;
                logInfo("Host name conflict, retrying with %s", next);
                int r = avahi_server_set_host_name(server, next);
                avahi_free(next);
                if (r < 0) {
                    logError("Error %d setting the mDNS host name, %s", r, avahi_strerror(r));
                    self->failed_ = true;
                }
                break;
            }
            case AVAHI_SERVER_REGISTERING:
                // The host name changed: our service points at the old one and
                // is published again once the new name is established.
                if (self->group_ != nullptr) {
                    avahi_s_entry_group_free(self->group_);
                    self->group_ = nullptr;
                }
                break;
            case AVAHI_SERVER_FAILURE:
                logError("mDNS server failure, %s", avahi_strerror(avahi_server_errno(server)));
                self->failed_ = true;
                break;
            case AVAHI_SERVER_INVALID:
                break;
        }
    }

    void publishFromCallback() {
        int r = publish();
        if (r != 0 && listener_ != nullptr)
            listener_->dnssdRegistrationCallback(RegistrationStatus::kFailed, r);
    }

    static void groupCallback(AvahiServer* server, AvahiSEntryGroup* group,
                              AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiResponder*>(userdata);
        // Callbacks of a group being replaced carry no news.
        if (group != self->group_ || self->listener_ == nullptr) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->listener_->dnssdRegistrationCallback(RegistrationStatus::kRegistered, 0);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                self->listener_->dnssdRegistrationCallback(RegistrationStatus::kNameConflict,
                                                           AVAHI_ERR_COLLISION);
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->listener_->dnssdRegistrationCallback(RegistrationStatus::kFailed,
                                                           avahi_server_errno(server));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    AvahiSimplePoll* poll_ = nullptr;
    AvahiServer* server_ = nullptr;
    AvahiSEntryGroup* group_ = nullptr;
    RegistrationListener* listener_ = nullptr;
    DnssdRecord record_;
    bool wanted_ = false;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<MdnsResponder> makeAvahiResponder() {
    return std::make_unique<AvahiResponder>();
}

void routeAvahiLogToLogger() {
    static std::once_flag once;
    std::call_once(once, [] { avahi_set_log_function(avahiLogToLogger); });
}

}  // namespace kestrun
