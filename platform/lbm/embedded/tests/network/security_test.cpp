#include <cstdlib>
#include <fstream>

#include "network.h"
#include "test_support/temporary_directory.h"

namespace engine::transport::nats {
namespace {

using testing::Contains;
using testing::Each;
using testing::HasSubstr;
using testing::Not;

class Security : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = m_directory.Path() / name;
    std::ofstream(path) << text;
    return path;
  }
  std::string Path(const std::string& name) const { return m_directory.Path() / name; }

  // A certificate of the authority "ca" for the name, in <name>.pem with its key in <name>.key.
  void MakeCertificate(const std::string& ca, const std::string& name, const std::string& subjectAltName,
                       const std::string& days = "2") const {
    const std::string extension = Write("extension", "subjectAltName=" + subjectAltName + "\n");
    Run("req -newkey rsa:2048 -nodes -keyout " + name + ".key -subj /CN=test -out request");
    Run("x509 -req -in request -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days " + days + " -extfile " +
        extension + " -out " + name + ".pem");
  }
  void MakeAuthority(const std::string& name) const {
    Run("req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -subj /CN=" + name + " -days 2 -out " + name +
        ".pem");
  }
  std::string TlsServer(const std::string& certificate) const {
    return "tls { cert_file: \"" + Path(certificate + ".pem") + "\", key_file: \"" + Path(certificate + ".key") +
           "\" }";
  }

  static bool Works(Member& a, Member& b) {
    const auto publication = a.transport->Advertise({"T", Pacing::kSource});
    DrainUntil({&a, &b}, "the source", [&] { return b.Heard("up T"); });
    return b.Heard("up T");
  }

  const test_support::TemporaryDirectory m_directory;

 private:
  void Run(const std::string& command) const {
    const std::string line = "cd " + m_directory.Path().string() + " && openssl " + command + " >>log 2>&1";
    ASSERT_EQ(0, std::system(line.c_str())) << line;
  }
};

TEST_F(Security, AUserIsTakenFromAFileAndAPasswordIsNeverTold) {
  const test_support::NatsServer server("authorization { user: trader, password: open-sesame }");
  NatsSettings settings = SettingsFor(server.Url());
  settings.server.userFile = Write("user", "trader\nopen-sesame\n");
  Member a(settings, false);
  Member b(settings);
  EXPECT_TRUE(Works(a, b));

  settings.server.userFile = Write("wrong", "trader\nwrong-sesame\n");
  const Member wrong(settings);
  EXPECT_THAT(wrong.Notices(), Contains(HasSubstr("uthorization")));
  EXPECT_THAT(wrong.Notices(), Each(Not(HasSubstr("sesame"))));
  settings.server.userFile.clear();
  settings.server.servers = "nats://trader:wrong-sesame@127.0.0.1:" + std::to_string(server.Port());
  const Member inUrl(settings);
  EXPECT_THAT(inUrl.Notices(), Contains(HasSubstr("127.0.0.1")));
  EXPECT_THAT(inUrl.Notices(), Each(Not(HasSubstr("sesame"))));

  settings.server.userFile = Path("missing");
  const Member missing(settings);
  EXPECT_THAT(missing.Notices(), Contains(HasSubstr("missing")));
}

TEST_F(Security, TlsIsAcceptedOfTheRightServerOnly) {
  MakeAuthority("ca");
  MakeAuthority("other");
  MakeCertificate("ca", "good", "IP:127.0.0.1");
  MakeCertificate("ca", "elsewhere", "DNS:elsewhere.example");
  MakeCertificate("ca", "expired", "IP:127.0.0.1", "-1");
  const test_support::NatsServer good(TlsServer("good"));
  NatsSettings settings = SettingsFor(good.Url("tls"));
  settings.server.tlsCaFile = Path("ca.pem");
  Member a(settings, false);
  Member b(settings);
  EXPECT_TRUE(Works(a, b));

  settings.server.tlsCaFile = Path("other.pem");
  const Member distrusts(settings);
  EXPECT_THAT(distrusts.Notices(), Contains(HasSubstr("certificate")));

  settings.server.tlsCaFile = Path("ca.pem");
  for (const auto& [certificate, fault] : {std::pair{"elsewhere", "mismatch"}, {"expired", "expired"}}) {
    const test_support::NatsServer bad(TlsServer(certificate));
    settings.server.servers = bad.Url("tls");
    const Member refuses(settings);
    EXPECT_THAT(refuses.Notices(), Contains(HasSubstr(fault)));
  }
}

TEST_F(Security, OurPermissionsLetServersPublishPricesAndClientsNot) {
  ::setenv("LBM_SERVER_PASSWORD", "s", 1);
  ::setenv("LBM_CLIENT_PASSWORD", "c", 1);
  ::setenv("LBM_OPERATOR_PASSWORD", "o", 1);
  std::ifstream permissions(PERMISSIONS);
  const test_support::NatsServer server({std::istreambuf_iterator<char>(permissions), {}});
  NatsSettings settings = SettingsFor(server.Url());
  settings.domain = "default";
  settings.server.userFile = Write("server", "server\ns\n");
  Member prices(settings, true, false);
  settings.server.userFile = Write("client", "client\nc\n");
  Member client(settings, true, false);
  client.transport->Watch("price_server.segment.1");
  const auto publication = prices.transport->Advertise({"price_server.segment.1", Pacing::kSource});
  DrainUntil({&prices, &client}, "the subscription", [&] { return !prices.events.empty(); });
  Publish(*prices.transport, *publication, "42");
  DrainUntil({&prices, &client}, "the price", [&] { return client.Heard("price_server.segment.1: 42"); });
  EXPECT_THAT(prices.Notices(), testing::IsEmpty());
  EXPECT_THAT(client.Notices(), testing::IsEmpty());

  const auto forged = client.transport->Advertise({"price_server.segment.2", Pacing::kSource});
  DrainUntil({&prices, &client}, "the refusal", [&] { return !client.Notices().empty(); });
  EXPECT_THAT(client.Notices(), Contains(HasSubstr("lbm.default.source.price_server.segment.2")));
}

TEST_F(Security, ACredentialsFileThatIsOfNoUseIsNamed) {
  const test_support::NatsServer server;
  NatsSettings settings = SettingsFor(server.Url());
  for (const auto& [path, fault] : {std::pair{Path("missing.creds"), "No such file"},
                                    {Write("bad.creds", "not a token"), "nats_credentials_file"}}) {
    settings.server.credentialsFile = path;
    const Member refused(settings);
    EXPECT_THAT(refused.Notices(), Contains(AllOf(HasSubstr(path), HasSubstr(fault))));
  }
}

TEST_F(Security, AServerThatTakesTooLittleAtOnceIsToldAndNotUsed) {
  const test_support::NatsServer server("max_payload: 1024");
  const Member a(SettingsFor(server.Url()));
  EXPECT_THAT(a.Notices(), Contains(HasSubstr("max_payload")));
}

}  // namespace
}  // namespace engine::transport::nats
