#include "platform/dnssd/DnsSdRegistration.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <chrono>

#include "platform/Assert.h"
#include "platform/dnssd/DnsSdThread.h"

namespace qv {
namespace {

// How long to wait before connecting again when the bus itself is out of
// reach; while only the daemon is missing, Avahi waits for it on its own.
constexpr std::chrono::milliseconds kReconnectDelay{2000};
// Bounds the renaming when every alternative name is taken as well.
constexpr int kMaxAlternativeNames = 100;

void assertOnDnsSdThread() {
  QV_ASSERT(DnsSdThread::isCurrent(), "Executed on incorrect thread");
}

// TXT record data in wire form as an Avahi string list; empty or malformed
// data gives an empty record.
AvahiStringList* stringListFromTxtData(const std::optional<std::vector<uint8_t>>& data) {
  AvahiStringList* list = nullptr;
  if (data && !data->empty() && avahi_string_list_parse(data->data(), data->size(), &list) < 0) {
    list = nullptr;
  }
  return list;
}

}  // namespace

struct DnsSdRegistrationCallbacks {
  static void client(AvahiClient* client, AvahiClientState state, void* userdata) {
    DnsSdThread::CallbackScope scope;
    static_cast<DnsSdRegistration*>(userdata)->clientStateChanged(client, state);
  }
  static void group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    DnsSdThread::CallbackScope scope;
    static_cast<DnsSdRegistration*>(userdata)->groupStateChanged(group, state);
  }
};

std::shared_ptr<DnsSdRegistration> DnsSdRegistration::create(std::string domain, std::string type,
                                                             std::string name, uint16_t port) {
  return std::make_shared<DnsSdRegistration>(std::move(domain), std::move(type), std::move(name),
                                             port);
}

DnsSdRegistration::DnsSdRegistration(std::string domain, std::string type, std::string name,
                                     uint16_t port)
    : domain_(std::move(domain)), type_(std::move(type)), name_(std::move(name)), port_(port) {}

DnsSdRegistration::~DnsSdRegistration() {
  if (client_ != nullptr || group_ != nullptr || retryTimer_) {
    DnsSdThread::performBonjourBlock([this] { stop(); });
  }
  avahi_string_list_free(txt_);
  for (auto& companion : companionTypes_) avahi_string_list_free(companion.txt);
}

void DnsSdRegistration::addCompanionType(std::string type,
                                         const std::optional<std::vector<uint8_t>>& txtData) {
  companionTypes_.push_back(CompanionType{std::move(type), stringListFromTxtData(txtData)});
}

void DnsSdRegistration::publish() {
  assertOnDnsSdThread();
  if (active_) return;
  active_ = true;
  lastFailure_.clear();
  connect();
}

void DnsSdRegistration::stop() {
  assertOnDnsSdThread();
  active_ = false;
  retryTimer_.reset();
  releaseAvahi();
}

void DnsSdRegistration::setTXTRecordData(const std::optional<std::vector<uint8_t>>& data) {
  assertOnDnsSdThread();
  avahi_string_list_free(txt_);
  txt_ = stringListFromTxtData(data);
  // A service not registered yet picks the new record up when it registers.
  if (group_ == nullptr || client_ == nullptr ||
      avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING ||
      avahi_entry_group_is_empty(group_)) {
    return;
  }
  int result = avahi_entry_group_update_service_txt_strlst(
      group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
      type_.c_str(), avahiDomain(), txt_);
  if (result < 0) reportFailure(result);
}

void DnsSdRegistration::connect() {
  const AvahiPoll* poll = DnsSdThread::poll();
  if (poll == nullptr) {
    reportFailure("DNS-SD thread not running");
    return;
  }
  int error = 0;
  // Without the no-fail flag a missing daemon would end the client for good;
  // with it the client waits for the daemon and tells us when it is there.
  AvahiClient* client = avahi_client_new(poll, AVAHI_CLIENT_NO_FAIL,
                                         &DnsSdRegistrationCallbacks::client, this, &error);
  if (client == nullptr) {
    reportFailure(error);
    scheduleReconnect();
    return;
  }
  client_ = client;
}

void DnsSdRegistration::reconnect() {
  if (!active_) return;
  releaseAvahi();
  connect();
}

void DnsSdRegistration::scheduleReconnect() {
  if (!retryTimer_) retryTimer_ = std::make_unique<DnsSdTimer>([this] { reconnect(); });
  retryTimer_->schedule(kReconnectDelay);
}

void DnsSdRegistration::clientStateChanged(AvahiClient* client, int state) {
  // The first call comes from inside avahi_client_new, before client_ is set.
  client_ = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      registerService(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is being renamed; the daemon drops our records until it
      // is running again, when they are registered anew.
      if (group_ != nullptr) avahi_entry_group_reset(group_);
      break;
    case AVAHI_CLIENT_CONNECTING:
      reportFailure(AVAHI_ERR_NO_DAEMON);
      break;
    case AVAHI_CLIENT_FAILURE:
      // The connection to the bus is gone: this client is finished. A new one
      // is made from the timer, outside Avahi's own dispatch.
      reportFailure(avahi_client_errno(client));
      scheduleReconnect();
      break;
    default:
      break;
  }
}

void DnsSdRegistration::groupStateChanged(AvahiEntryGroup* group, int state) {
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      lastFailure_.clear();
      if (delegate_.didPublish) delegate_.didPublish(*this);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another host on the network holds the name.
      takeAlternativeName();
      avahi_entry_group_reset(group);
      registerService(avahi_entry_group_get_client(group));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      reportFailure(avahi_client_errno(avahi_entry_group_get_client(group)));
      break;
    default:
      break;
  }
}

void DnsSdRegistration::registerService(AvahiClient* client) {
  if (group_ != nullptr && avahi_entry_group_get_state(group_) == AVAHI_ENTRY_GROUP_FAILURE) {
    // Left over from a daemon that went away.
    avahi_entry_group_free(group_);
    group_ = nullptr;
  }
  if (group_ == nullptr) {
    group_ = avahi_entry_group_new(client, &DnsSdRegistrationCallbacks::group, this);
    if (group_ == nullptr) {
      reportFailure(avahi_client_errno(client));
      return;
    }
  }
  if (!avahi_entry_group_is_empty(group_)) return;
  if (name_.empty()) {
    if (const char* host = avahi_client_get_host_name(client)) name_ = host;
  }
  for (int renames = 0;; ++renames) {
    int result = addServices();
    if (result == AVAHI_ERR_COLLISION && renames < kMaxAlternativeNames) {
      // Another service on this host, possibly another server of this
      // process, already holds the name.
      takeAlternativeName();
      avahi_entry_group_reset(group_);
      continue;
    }
    if (result < 0) {
      avahi_entry_group_reset(group_);
      reportFailure(result);
      return;
    }
    break;
  }
  int result = avahi_entry_group_commit(group_);
  if (result < 0) reportFailure(result);
}

int DnsSdRegistration::addServices() {
  int result = avahi_entry_group_add_service_strlst(
      group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
      type_.c_str(), avahiDomain(), nullptr, port_, txt_);
  for (auto& companion : companionTypes_) {
    if (result < 0) break;
    result = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
        companion.type.c_str(), avahiDomain(), nullptr, port_, companion.txt);
  }
  return result;
}

void DnsSdRegistration::takeAlternativeName() {
  char* alternative = avahi_alternative_service_name(name_.c_str());
  if (alternative != nullptr) {
    name_ = alternative;
    avahi_free(alternative);
  }
}

void DnsSdRegistration::releaseAvahi() {
  // Freeing the group withdraws the service at once; freeing the client
  // afterwards closes its bus connection.
  if (group_ != nullptr) {
    avahi_entry_group_free(group_);
    group_ = nullptr;
  }
  if (client_ != nullptr) {
    avahi_client_free(client_);
    client_ = nullptr;
  }
}

void DnsSdRegistration::reportFailure(int error) {
  reportFailure(std::string(avahi_strerror(error)));
}

void DnsSdRegistration::reportFailure(const std::string& reason) {
  if (reason == lastFailure_) return;
  lastFailure_ = reason;
  if (delegate_.didNotPublish) delegate_.didNotPublish(*this, reason);
}

const char* DnsSdRegistration::avahiDomain() const {
  return domain_.empty() ? nullptr : domain_.c_str();
}

}  // namespace qv
