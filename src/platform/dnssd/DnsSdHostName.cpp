#include "platform/dnssd/DnsSdHostName.h"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <unistd.h>

#include <climits>

namespace qv {

std::string dnsSdHostName() {
  std::string name;
  // A client without the no-fail flag answers at once: it either reaches the
  // daemon during creation or fails. Its poll is never run.
  if (AvahiSimplePoll* poll = avahi_simple_poll_new()) {
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0),
                                           nullptr, nullptr, &error);
    if (client != nullptr) {
      if (const char* fqdn = avahi_client_get_host_name_fqdn(client)) name = fqdn;
      avahi_client_free(client);
    }
    avahi_simple_poll_free(poll);
  }
  if (!name.empty()) return name;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost.local";
  name = host;
  // A fully qualified system name keeps only its first label.
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name + ".local";
}

}  // namespace qv
