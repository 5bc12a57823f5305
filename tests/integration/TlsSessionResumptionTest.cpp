// A client that comes back resumes its TLS session from the ticket it was
// given, over TLS 1.2 and 1.3, without a full handshake; a ticket from
// another server's keys is refused and costs a full handshake instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TestSupport.h"
#include "platform/TlsIdentity.h"
#include "webdav/DAVConnection.h"

namespace qv {
namespace {

// openssl s_client once against `port`, keeping its stdin open a moment so
// that the tickets sent after the handshake arrive; returns its "New, ..."
// or "Reused, ..." line.
std::string clientSession(uint16_t port, const std::string& version, const std::string& caFile,
                          const std::string& sessionOption, const std::string& sessionFile) {
  std::string command =
      "sleep 1 | timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
      version + " -CAfile " + caFile + " " + sessionOption + " " + sessionFile + " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return "cannot run openssl";
  std::string line, found;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) {
    line = buffer;
    if (line.rfind("New, ", 0) == 0 || line.rfind("Reused, ", 0) == 0) found = line;
  }
  ::pclose(out);
  while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  return found;
}

class TlsSessionResumption : public ::testing::TestWithParam<const char*> {
 protected:
  TlsIdentityPtr load() {
    std::string error;
    auto identity = TlsIdentity::load(pair_.certificateFile, pair_.keyFile, &error);
    EXPECT_TRUE(identity) << error;
    return identity;
  }
  std::string session(const test::TestServer& server, const std::string& option) {
    return clientSession(server.port(), GetParam(), pair_.certificateFile, option,
                         files_.path() + "/session.pem");
  }

  test::TempDir files_;
  test::CertificatePair pair_ = test::makeSelfSignedPair(files_);
  test::TempDir root_;
};

TEST_P(TlsSessionResumption, AReturningClientResumesItsSession) {
  test::TestServer server(connectionClassOf<DAVConnection>(), root_.path());
  server.serveTLS(load());
  std::string first = session(server, "-sess_out");
  EXPECT_EQ(first.rfind("New, ", 0), 0u) << first;
  std::string again = session(server, "-sess_in");
  EXPECT_EQ(again.rfind("Reused, ", 0), 0u) << again;
  EXPECT_NE(again.find(GetParam() == std::string("-tls1_2") ? "TLSv1.2" : "TLSv1.3"),
            std::string::npos)
      << again;
}

// Each server seals tickets with keys of its own, made at random: the same
// certificate does not make another server's tickets good.
TEST_P(TlsSessionResumption, AnotherServersTicketIsRefused) {
  {
    test::TestServer issuer(connectionClassOf<DAVConnection>(), root_.path());
    issuer.serveTLS(load());
    std::string first = session(issuer, "-sess_out");
    ASSERT_EQ(first.rfind("New, ", 0), 0u) << first;
  }
  test::TestServer other(connectionClassOf<DAVConnection>(), root_.path());
  other.serveTLS(load());
  std::string again = session(other, "-sess_in");
  EXPECT_EQ(again.rfind("New, ", 0), 0u) << again;
}

// A TLS 1.3 client may use each ticket once: every handshake, the resumed
// ones too, hands it exactly one fresh ticket, so that a client which always
// comes back with its newest ticket always resumes.
TEST(TlsSessionTickets, EveryTls13HandshakeGivesOneFreshTicket) {
  test::TempDir files;
  test::CertificatePair pair = test::makeSelfSignedPair(files);
  test::TempDir root;
  std::string error;
  auto identity = TlsIdentity::load(pair.certificateFile, pair.keyFile, &error);
  ASSERT_TRUE(identity) << error;
  test::TestServer server(connectionClassOf<DAVConnection>(), root.path());
  server.serveTLS(identity);
  std::string session = files.path() + "/session.pem";
  for (int visit = 0; visit < 3; ++visit) {
    std::string command = "sleep 1 | timeout 30 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(server.port()) + " -tls1_3 -CAfile " +
                          pair.certificateFile + (visit > 0 ? " -sess_in " + session : "") +
                          " -sess_out " + session + " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_TRUE(out);
    int tickets = 0;
    std::string outcome;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) {
      std::string line = buffer;
      if (line.find("Post-Handshake New Session Ticket arrived") != std::string::npos) ++tickets;
      if (line.rfind("New, ", 0) == 0 || line.rfind("Reused, ", 0) == 0) outcome = line;
    }
    ::pclose(out);
    EXPECT_EQ(outcome.rfind(visit == 0 ? "New, " : "Reused, ", 0), 0u)
        << "visit " << visit << ": " << outcome;
    EXPECT_EQ(tickets, 1) << "visit " << visit;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsSessionResumption, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& info) {
                           return std::string(info.param) == "-tls1_2" ? "Tls12" : "Tls13";
                         });

}  // namespace
}  // namespace qv
