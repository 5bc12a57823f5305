#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiStringList;

namespace qv {

class DnsSdTimer;

// One DNS-SD service registration through the Avahi daemon. It is created on
// any thread; every other operation, and both callbacks, run on the DNS-SD
// thread (see DnsSdThread::performBonjourBlock).
//
// Once published it keeps itself advertised: while the daemon is missing it
// waits for it, after the daemon restarts it registers again, and on a name
// clash it takes the alternative name Avahi proposes.
class DnsSdRegistration {
 public:
  struct Delegate {
    std::function<void(DnsSdRegistration&)> didPublish;
    // The reason is Avahi's description of what went wrong.
    std::function<void(DnsSdRegistration&, const std::string& reason)> didNotPublish;
  };

  // An empty name asks for the host's name; an empty domain for the default.
  static std::shared_ptr<DnsSdRegistration> create(std::string domain, std::string type,
                                                   std::string name, uint16_t port);
  DnsSdRegistration(std::string domain, std::string type, std::string name, uint16_t port);
  // Withdraws the service if it is still registered.
  ~DnsSdRegistration();
  DnsSdRegistration(const DnsSdRegistration&) = delete;
  DnsSdRegistration& operator=(const DnsSdRegistration&) = delete;

  // Set before publishing.
  void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  // A further service type for the same port under the same name, with its own
  // TXT record data. It sits in the same registration as the main type, so the
  // two appear, take an alternative name and are withdrawn together. Added
  // before publishing.
  void addCompanionType(std::string type, const std::optional<std::vector<uint8_t>>& txtData);

  void publish();
  void stop();
  // Replaces the TXT record of the live service at once; absent data
  // publishes an empty record.
  void setTXTRecordData(const std::optional<std::vector<uint8_t>>& data);

  const std::string& domain() const { return domain_; }
  const std::string& type() const { return type_; }
  // The name the service holds now: the alternative one after a clash, the
  // host's name once known when none was asked for.
  const std::string& name() const { return name_; }
  uint16_t port() const { return port_; }

 private:
  friend struct DnsSdRegistrationCallbacks;

  void connect();
  void reconnect();
  void scheduleReconnect();
  void clientStateChanged(AvahiClient* client, int state);
  void groupStateChanged(AvahiEntryGroup* group, int state);
  void registerService(AvahiClient* client);
  void takeAlternativeName();
  void releaseAvahi();
  void reportFailure(int error);
  void reportFailure(const std::string& reason);
  const char* avahiDomain() const;
  int addServices();

  struct CompanionType {
    std::string type;
    AvahiStringList* txt = nullptr;
  };

  const std::string domain_;
  const std::string type_;
  std::string name_;
  const uint16_t port_;
  Delegate delegate_;

  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiStringList* txt_ = nullptr;
  std::vector<CompanionType> companionTypes_;
  std::unique_ptr<DnsSdTimer> retryTimer_;
  bool active_ = false;
  // The last failure reported, so that a daemon that stays away is reported
  // once and not at every retry.
  std::string lastFailure_;
};

}  // namespace qv
