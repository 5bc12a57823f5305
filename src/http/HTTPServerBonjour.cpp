// DNS-SD advertisement of the server: publication and withdrawal on the server
// queue, every call into the publisher on the DNS-SD thread.
#include <string>

#include "http/HTTPServer.h"
#include "platform/Log.h"
#include "platform/dnssd/DnsSdRegistration.h"
#include "platform/dnssd/DnsSdThread.h"
#include "platform/dnssd/TxtRecord.h"

#define QV_LOG_LEVEL Info

namespace qv {
namespace {

// The publisher's callbacks, on the DNS-SD thread. They only log: the DNS-SD
// thread must never wait for the server queue, and the server need not outlive
// its registration for them to run.
void netServiceDidPublish(DnsSdRegistration& service) {
  QV_LOG_INFO("Bonjour Service Published: domain({}) type({}) name({})", service.domain(),
              service.type(), service.name());
}

void netServiceDidNotPublish(DnsSdRegistration& service, const std::string& reason) {
  QV_LOG_WARN("Failed to Publish Service: domain({}) type({}) name({}) - {}", service.domain(),
              service.type(), service.name(), reason);
}

// An absent dictionary gives absent data without a log line; only a failed encoding warns.
std::optional<std::vector<uint8_t>> txtDataFor(const std::optional<TxtRecordMap>& dictionary) {
  if (!dictionary) return std::nullopt;
  auto data = dataFromTXTRecordDictionary(*dictionary);
  if (!data) {
    QV_LOG_WARN("HTTPServer: TXT record dictionary cannot be encoded; publishing an empty record");
  }
  return data;
}

}  // namespace

// Needs listener_ in place, since the advertised port is read from it. Without a service type
// nothing is created and netService_ stays as it was.
void HTTPServer::publishBonjour() {
  assertOnServerQueue();
  std::optional<std::string> type = this->type();
  if (!type) return;

  auto service = DnsSdRegistration::create(domain(), *type, name(), listener_->localPort());
  // The callbacks and companion types are in place before publish() runs, so its outcome finds a
  // delegate to report to.
  service->setDelegate({&netServiceDidPublish, &netServiceDidNotPublish});
  for (const auto& companion : companionTypes()) {
    service->addCompanionType(companion.type, txtDataFor(companion.txtRecord));
  }
  netService_ = service;
  auto txtData = txtDataFor(TXTRecordDictionary());

  DnsSdThread::startBonjourThreadIfNeeded();
  // The block borrows locals by reference, so it must have finished before this method returns.
  DnsSdThread::performBonjourBlock([&] {
    service->publish();
    if (txtData) service->setTXTRecordData(txtData);
  });
}

void HTTPServer::unpublishService(const std::shared_ptr<DnsSdRegistration>& service) {
  if (service) DnsSdThread::performBonjourBlock([&] { service->stop(); });
}

void HTTPServer::unpublishBonjour() {
  assertOnServerQueue();
  // Stop comes before the reset: the service is passed as a reference to netService_ itself, so
  // clearing that first would leave nothing to stop.
  unpublishService(netService_);
  netService_.reset();
}

// The old service is withdrawn first because publishBonjour overwrites netService_, after which
// the server could no longer stop it. The captured self keeps the server alive until the block has
// run.
void HTTPServer::republishBonjour() {
  serverQueue_->async([self = shared_from_this()] {
    self->unpublishBonjour();
    self->publishBonjour();
  });
}

// Holds the server queue while the DNS-SD thread reads the name. A DNS-SD callback that waited for
// the server queue would therefore deadlock with this call. The result is absent while no service
// is set.
std::optional<std::string> HTTPServer::publishedName() {
  std::optional<std::string> result;
  serverQueue_->sync([&] {
    if (!netService_) return;
    DnsSdThread::performBonjourBlock([&] { result = netService_->name(); });
  });
  return result;
}

void HTTPServer::setTXTRecordDictionary(std::optional<TxtRecordMap> dict) {
  {
    std::lock_guard lock(settingsLock_);
    // A copy, because dict itself is moved into the block below.
    txtRecordDictionary_ = dict;
  }
  serverQueue_->async([self = shared_from_this(), dict = std::move(dict)] {
    // Checked inside the block, as the service may be withdrawn between the call and its turn on
    // the queue.
    if (!self->netService_) return;
    auto txtData = txtDataFor(dict);
    // Absent data is passed on here, unlike in publishBonjour, so that clearing the dictionary
    // reaches a service already published.
    DnsSdThread::performBonjourBlock([&] { self->netService_->setTXTRecordData(txtData); });
  });
}

}  // namespace qv
