#include "vault/vault.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "errors.hpp"
#include "settings.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::error_of;

constexpr const char* k_token = "s.root-test-token";

// One directory per test process for logs and secrets, removed at exit.
const fs::path& work_dir() {
  static const test_support::TempDir dir;
  return dir.path();
}

int spawn_and_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Making certificates costs about a second and ctest runs every test in its own
// process, so they are made once beside the test binary and reused for a day
// (they are valid for two). Concurrent test processes take a lock, so none can
// replace a set that another is already serving.
const fs::path& cert_root() {
  static const fs::path root = [] {
    const fs::path cache = fs::read_symlink("/proc/self/exe").parent_path() / "vault-test-certs";
    const int lock = open((cache.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test certificates");
    const fs::path cert = cache / "vault-tls" / "server.pem";
    std::error_code ec;
    const auto written = fs::last_write_time(cert, ec);
    if (ec || fs::file_time_type::clock::now() - written >= std::chrono::hours(24)) {
      fs::remove_all(cache, ec);
      const std::string script = "import sys; sys.path.insert(0, sys.argv[1]); from fixtures.tls import make_certificates; "
                                 "make_certificates(sys.argv[2])";
      if (spawn_and_wait({"python3", "-c", script, std::string(PROJECT_SOURCE_DIR) + "/tests",
                          (cache / "vault-tls").string()}) != 0)
        throw std::runtime_error("cannot make test certificates");
    }
    close(lock);
    return cache;
  }();
  return root;
}

const json& default_secrets() {
  static const json secrets = {
      {"gitlab", {{"token", "glpat-abc"}}},
      {"ansible/vault", {{"ansible_vault_password", "pw"}}},
      {"a b/\xc3\xa9t\xc3\xa9", {{"key", "spaced"}}},
      {"types",
       {{"text", "plain"},
        {"integer", 42},
        {"real", 1.5},
        {"yes", true},
        {"none", nullptr},
        {"object", {{"inner", "hidden-value"}}},
        {"array", {"hidden-item"}}}},
  };
  return secrets;
}

// How the client reaches the fixture: directly (HTTP/1.1), or through an
// HTTP/2 front (nginx), as a real Vault's server offers HTTP/2 over TLS.
enum class Front { direct, http2 };

std::string front_name(const ::testing::TestParamInfo<Front>& info) {
  return info.param == Front::http2 ? "Http2Front" : "Direct";
}

// A request as the front saw it: its connection, and when it ended.
struct FrontRequest {
  long connection = 0;
  double msec = 0;
  std::string uri;
};

// The Vault fixture server (tests/fixtures/vault_server.py) as a child process.
class VaultServerProcess {
 public:
  explicit VaultServerProcess(std::vector<std::string> extra = {}, Front front = Front::direct) : m_front(front) {
    static int s_counter = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++s_counter);
    const fs::path secrets = work_dir() / ("secrets-" + tag + ".json");
    m_log = work_dir() / ("requests-" + tag + ".log");
    m_front_dir = work_dir() / ("front-" + tag);
    if (front == Front::http2) {
      extra.insert(extra.end(), {"--front", "http2", "--front-dir", m_front_dir.string()});
    }
    std::ofstream(secrets) << default_secrets().dump();
    std::ofstream(m_log).flush();

    std::vector<std::string> args{"python3", std::string(PROJECT_SOURCE_DIR) + "/tests/fixtures/vault_server.py",
                                  "--dir", cert_root().string(), "--token", k_token,
                                  "--secrets-json", secrets.string(), "--log", m_log.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];  // the server ends when this closes
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start the Vault fixture");
    }
    m_address = read_first_line(out[0]);
    close(out[0]);
    if (m_address.rfind("https://", 0) != 0) {
      stop();
      throw std::runtime_error("Vault fixture did not start: " + m_address);
    }
  }

  VaultServerProcess(const VaultServerProcess&) = delete;
  VaultServerProcess& operator=(const VaultServerProcess&) = delete;

  ~VaultServerProcess() { stop(); }

  const std::string& address() const { return m_address; }
  std::string ca_cert() const { return (cert_root() / "vault-tls" / "ca.pem").string(); }

  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  // The requests as the client's side of the connection saw them: the
  // fixture's own log when direct, the front's access log behind nginx.
  // nginx logs a request just after its answer went out: waits, bounded,
  // for at least `expected` entries.
  std::vector<FrontRequest> front_requests(size_t expected) const {
    std::vector<FrontRequest> out = front_requests();
    for (int i = 0; i < 100 && out.size() < expected; ++i) {
      std::this_thread::sleep_for(20ms);
      out = front_requests();
    }
    return out;
  }

  std::vector<FrontRequest> front_requests() const {
    std::vector<FrontRequest> out;
    if (m_front == Front::direct) {
      for (const json& r : requests()) out.push_back({r["connection"].get<long>(), 0, r["path"].get<std::string>()});
      return out;
    }
    std::ifstream in(m_front_dir / "access.log");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      FrontRequest r;
      long count = 0, status = 0;
      if (fields >> r.connection >> count >> r.msec >> status >> r.uri) out.push_back(r);
    }
    return out;
  }

  VaultClient client(std::string token = k_token, std::chrono::milliseconds idle = 10s) const {
    HttpOptions options;
    options.ca_file = ca_cert();
    options.connect_timeout = 10s;
    options.idle_timeout = idle;
    return VaultClient(m_address, std::move(token), options);
  }

 private:
  void stop() {
    close(m_stdin);
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }

  static std::string read_first_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      const ssize_t n = read(fd, &c, 1);
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    return line;
  }

  Front m_front;
  pid_t m_pid = -1;
  int m_stdin = -1;
  std::string m_address;
  fs::path m_log;
  fs::path m_front_dir;
};

// Settings for `server` naming the fixture's two secrets.
Settings settings_for(const VaultServerProcess& server) {
  Settings s;
  s.VAULT_ADDR = server.address();
  s.VAULT_TOKEN = k_token;
  s.VAULT_CACERT = server.ca_cert();
  s.VAULT_GITLAB_SECRET = "secret/data/gitlab";
  s.VAULT_ANSIBLE_SECRET = "secret/data/ansible/vault";
  return s;
}

TEST(KvRequestPath, StripsPrefixAndEncodesSegments) {
  struct Case {
    const char* path;
    const char* want;
    const char* why;
  };
  const Case k_cases[] = {
      {"secret/data/gitlab", "/v1/secret/data/gitlab", "default gitlab path"},
      {"secret/data/ansible/vault", "/v1/secret/data/ansible/vault", "default ansible path, slash kept"},
      {"gitlab", "/v1/secret/data/gitlab", "bare path read unchanged inside the mount"},
      {"team/secret/data/gitlab", "/v1/secret/data/team/gitlab", "removed in the middle too"},
      {"secret/data/a/secret/data/b", "/v1/secret/data/a/b", "every occurrence removed"},
      {"secret/secret/data/data/x", "/v1/secret/data/secret/data/x", "one pass: removal does not cascade"},
      {"secret/dat/x", "/v1/secret/data/secret/dat/x", "a near miss stays"},
      {"a b/\xc3\xa9t\xc3\xa9", "/v1/secret/data/a%20b/%C3%A9t%C3%A9", "space and UTF-8 percent-encoded"},
      {"q?x#y%z+&=", "/v1/secret/data/q%3Fx%23y%25z%2B%26%3D", "reserved characters encoded"},
      {"Az09-._~", "/v1/secret/data/Az09-._~", "unreserved characters kept"},
      {"...x/.a", "/v1/secret/data/...x/.a", "dots inside a name are ordinary"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kv2_request_path(c.path), c.want);
  }
  EXPECT_EQ(error_of<Failure>([] { kv2_request_path("secret/data/../sys/x"); }),
            "secret path '../sys/x' has a '..' segment");
  EXPECT_EQ(error_of<Failure>([] { kv2_request_path("a/./b"); }), "secret path 'a/./b' has a '.' segment");

  // Another mount: its own "<mount>/data/" is what goes, "secret/data/" stays a path.
  EXPECT_EQ(kv2_request_path("kv/data/gitlab", "kv"), "/v1/kv/data/gitlab");
  EXPECT_EQ(kv2_request_path("secret/data/gitlab", "kv"), "/v1/kv/data/secret/data/gitlab");
  EXPECT_EQ(kv2_request_path("teams/ops kv/data/db", "teams/ops kv"), "/v1/teams/ops%20kv/data/db")
      << "a nested mount, encoded as the path is";
}

// One fixture per front, shared by the suite's tests.
class VaultLive : public ::testing::TestWithParam<Front> {
 protected:
  void SetUp() override {
    std::unique_ptr<VaultServerProcess>& server = s_servers[static_cast<int>(GetParam())];
    if (!server) server = std::make_unique<VaultServerProcess>(std::vector<std::string>{"--deleted", "old"}, GetParam());
    s_server = server.get();
  }
  static void TearDownTestSuite() {
    for (auto& server : s_servers) server.reset();
    s_server = nullptr;
  }
  static std::unique_ptr<VaultServerProcess> s_servers[2];
  static VaultServerProcess* s_server;
};
std::unique_ptr<VaultServerProcess> VaultLive::s_servers[2];
VaultServerProcess* VaultLive::s_server = nullptr;
INSTANTIATE_TEST_SUITE_P(Fronts, VaultLive, ::testing::Values(Front::direct, Front::http2), front_name);

TEST_P(VaultLive, ThreeRequestsShareOneConnectionAndCarryBothHeaders) {
  const size_t before = s_server->requests().size();
  const size_t front_before = s_server->front_requests().size();
  VaultClient client = get_vault_client(settings_for(*s_server));
  EXPECT_EQ(read_kv2_secret(client, "secret/data/gitlab", "token"), "glpat-abc");
  EXPECT_EQ(read_kv2_secret(client, "secret/data/ansible/vault", "ansible_vault_password"), "pw");

  const std::vector<json> all = s_server->requests();
  ASSERT_EQ(all.size(), before + 3) << "each secret read once, however early";
  std::set<std::string> paths;
  for (size_t i = before; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]["path"].get<std::string>());
    paths.insert(all[i]["path"]);
    EXPECT_EQ(all[i]["method"], "GET");
    EXPECT_EQ(all[i]["status"], 200);
    EXPECT_EQ(all[i]["headers"].value("x-vault-token", ""), k_token);
    EXPECT_EQ(all[i]["headers"].value("x-vault-request", ""), "true");
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/v1/auth/token/lookup-self", "/v1/secret/data/gitlab",
                                          "/v1/secret/data/ansible/vault"}));
  const std::vector<FrontRequest> seen = s_server->front_requests(front_before + 3);
  ASSERT_EQ(seen.size(), front_before + 3);
  std::set<long> connections;
  for (size_t i = front_before; i < seen.size(); ++i) connections.insert(seen[i].connection);
  EXPECT_EQ(connections.size(), 1u) << "the three requests should share one TLS connection";
}

TEST_P(VaultLive, DeniedOrMissingTokenIsAuthenticationFailure) {
  struct Case {
    const char* token;
    int status;
    const char* why;
  };
  const Case k_cases[] = {{"s.wrong", 403, "wrong token: permission denied"},
                          {"", 400, "no token at all: missing client token"}};
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    VaultClient client = s_server->client(c.token);
    EXPECT_EQ(error_of<FatalStop>([&] { check_vault_token(client); }), "Vault authentication failed");
    EXPECT_EQ(s_server->requests().back()["status"], c.status);
  }
}

TEST_P(VaultLive, FieldValuesByType) {
  VaultClient client = s_server->client();
  struct Case {
    const char* field;
    const char* want;  // nullptr: a failure with `error`
    const char* error;
  };
  const Case k_cases[] = {
      {"text", "plain", nullptr},
      {"integer", "42", nullptr},
      {"real", "1.5", nullptr},
      {"yes", "true", nullptr},
      {"none", nullptr, "secret 'types' field 'none' is null, not text"},
      {"object", nullptr, "secret 'types' field 'object' is an object, not text"},
      {"array", nullptr, "secret 'types' field 'array' is an array, not text"},
      {"absent", nullptr, "secret 'types' has no field 'absent'"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.field);
    if (c.want != nullptr) {
      EXPECT_EQ(read_kv2_secret(client, "secret/data/types", c.field), c.want);
    } else {
      EXPECT_EQ(error_of<Failure>([&] { read_kv2_secret(client, "secret/data/types", c.field); }), c.error);
    }
  }
}

TEST_P(VaultLive, SecretErrorsNameThePathNeverAValue) {
  VaultClient client = s_server->client();
  EXPECT_EQ(error_of<Failure>([&] { read_kv2_secret(client, "secret/data/gitlab", "user"); }),
            "secret 'gitlab' has no field 'user'");
  EXPECT_EQ(error_of<Failure>([&] { read_kv2_secret(client, "secret/data/nope", "token"); }),
            "secret 'nope' not found (Vault answered 404 to GET /v1/secret/data/nope)");
  EXPECT_EQ(error_of<Failure>([&] { read_kv2_secret(client, "secret/data/old", "token"); }),
            "secret 'old' has no current version: it was deleted (Vault answered 404 to GET /v1/secret/data/old)");
  VaultClient denied = s_server->client("s.wrong");
  const std::string text = error_of<Failure>([&] { read_kv2_secret(denied, "gitlab", "token"); });
  EXPECT_EQ(text, "Vault answered 403 to GET /v1/secret/data/gitlab: permission denied");
  EXPECT_EQ(text.find("s.wrong"), std::string::npos);
}

TEST_P(VaultLive, PathArrivesPercentEncoded) {
  VaultClient client = s_server->client();
  EXPECT_EQ(read_kv2_secret(client, "secret/data/a b/\xc3\xa9t\xc3\xa9", "key"), "spaced");
  EXPECT_EQ(s_server->requests().back()["path"], "/v1/secret/data/a%20b/%C3%A9t%C3%A9");
}

TEST_P(VaultLive, GetVaultClientFromSettings) {
  Settings s = settings_for(*s_server);
  s.VAULT_ADDR += "/";  // a trailing slash is tolerated
  s.VAULT_CAPATH = "/nonexistent";  // VAULT_CACERT wins
  const size_t before = s_server->requests().size();
  VaultClient client = get_vault_client(s);
  ASSERT_GT(s_server->requests().size(), before);
  EXPECT_EQ(read_kv2_secret(client, "gitlab", "token"), "glpat-abc");

  // A CA directory alone, hashed the way OpenSSL looks certificates up.
  const fs::path ca_dir = work_dir() / "ca-dir";
  fs::create_directories(ca_dir);
  fs::copy_file(s_server->ca_cert(), ca_dir / "ca.pem", fs::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("openssl rehash " + ca_dir.string() + " >/dev/null 2>&1").c_str()), 0);
  s.VAULT_CACERT.reset();
  s.VAULT_CAPATH = ca_dir.string();
  EXPECT_NO_THROW(get_vault_client(s));

  // Neither: the system's store does not know the test CA.
  s.VAULT_CAPATH.reset();
  const std::string text = error_of<Failure>([&] { get_vault_client(s); });
  EXPECT_EQ(text.rfind("cannot reach Vault at " + s_server->address() + " (VAULT_ADDR): ", 0), 0u) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

// Whoever could add a CA of theirs would receive the token: a CA file, a CA
// directory or a certificate it holds that others can change is refused
// before any request.
TEST_P(VaultLive, CaOthersCanChangeIsRefused) {
  const size_t before = s_server->requests().size();
  const fs::path dir = work_dir() / "ca-open";
  fs::create_directories(dir);
  const fs::path ca = dir / "ca.pem";
  fs::copy_file(s_server->ca_cert(), ca, fs::copy_options::overwrite_existing);
  Settings s;
  s.VAULT_ADDR = s_server->address();
  s.VAULT_TOKEN = k_token;
  const std::string tail = "; only you or root may be able to change the CA the launcher trusts";
  const std::string mine = std::to_string(::geteuid());

  ::chmod(ca.c_str(), 0666);
  s.VAULT_CACERT = ca.string();
  EXPECT_EQ(error_of<Failure>([&] { get_vault_client(s); }),
            "refusing " + ca.string() + " (VAULT_CACERT) for Vault's certificate: " + ca.string() +
                ": it is writable by others (owner uid " + mine + ", mode 0666)" + tail);
  ::chmod(ca.c_str(), 0644);
  ::chmod(dir.c_str(), 0777);
  EXPECT_EQ(error_of<Failure>([&] { get_vault_client(s); }),
            "refusing " + ca.string() + " (VAULT_CACERT) for Vault's certificate: " + dir.string() +
                ", a directory on its way: it is writable by others and has no sticky bit (owner uid " + mine +
                ", mode 0777)" + tail);
  s.VAULT_CACERT.reset();
  s.VAULT_CAPATH = dir.string();
  ::chmod(dir.c_str(), 01777);
  EXPECT_EQ(error_of<Failure>([&] { get_vault_client(s); }),
            "refusing " + dir.string() + " (VAULT_CAPATH) for Vault's certificate: " + dir.string() +
                ": it is writable by others (owner uid " + mine + ", mode 1777)" + tail)
      << "a sticky bit keeps no one from adding a CA";
  ::chmod(dir.c_str(), 0755);
  // A hashed name is a link: the file it leads to counts.
  const fs::path elsewhere = work_dir() / "ca-elsewhere.pem";
  fs::copy_file(s_server->ca_cert(), elsewhere, fs::copy_options::overwrite_existing);
  ::chmod(elsewhere.c_str(), 0646);
  fs::create_symlink(elsewhere, dir / "abcd1234.0");
  EXPECT_EQ(error_of<Failure>([&] { get_vault_client(s); }),
            "refusing " + dir.string() + " (VAULT_CAPATH) for Vault's certificate: " + elsewhere.string() +
                ": it is writable by others (owner uid " + mine + ", mode 0646)" + tail);
  EXPECT_EQ(s_server->requests().size(), before);
  ::chmod(elsewhere.c_str(), 0644);
  EXPECT_EQ(error_of<Failure>([&] { get_vault_client(s); }).find("refusing"), std::string::npos)
      << "trusted again: on to the request";
  fs::remove_all(dir);
}

// With no CA named, the system's hashed directory is tried alone, and the
// bundle only when that fails. A bundle that does not exist shows it unread:
// libcurl refuses a CA file it cannot load before any handshake.
TEST_P(VaultLive, SystemStoreDirectoryFirstThenTheBundle) {
  const fs::path hashed = work_dir() / "system-hashed";
  const fs::path empty = work_dir() / "system-empty";
  fs::create_directories(hashed);
  fs::create_directories(empty);
  fs::copy_file(s_server->ca_cert(), hashed / "ca.pem", fs::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("openssl rehash " + hashed.string() + " >/dev/null 2>&1").c_str()), 0);
  const std::string missing = (work_dir() / "no-such-bundle.pem").string();
  // A bundle of one unrelated certificate.
  const std::string other = (work_dir() / "other-bundle.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -days 1 -keyout /dev/null -out " +
                         other + " >/dev/null 2>&1").c_str()), 0);
  struct Case {
    CaStore store;
    bool verified;
    const char* why;
  };
  const Case k_cases[] = {
      {{missing, hashed.string()}, true, "found in the directory: the bundle is never read"},
      {{s_server->ca_cert(), empty.string()}, true, "not in the directory: found in the bundle on the second try"},
      {{other, empty.string()}, false, "in neither: the certificate problem of the second try is reported"},
      {{s_server->ca_cert(), ""}, true, "no directory: the bundle alone, libcurl's own default"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    HttpOptions options;
    options.system_ca = c.store;
    options.connect_timeout = 10s;
    VaultClient client(s_server->address(), k_token, options);
    send_vault_requests(client, {"secret/data/gitlab"});  // the retry takes the read along
    if (c.verified) {
      EXPECT_NO_THROW(check_vault_token(client));
      // Later requests keep what verified the first.
      EXPECT_EQ(read_kv2_secret(client, "secret/data/gitlab", "token"), "glpat-abc");
    } else {
      const std::string text = error_of<Failure>([&] { check_vault_token(client); });
      EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;
    }
  }
}

TEST_P(VaultLive, MissingConfigStopsBeforeAnyRequest) {
  const size_t before = s_server->requests().size();
  struct Case {
    std::string address, token;
  };
  const Case k_cases[] = {{s_server->address(), ""}, {"", k_token}, {"", ""}};
  for (const Case& c : k_cases) {
    Settings s;
    s.VAULT_ADDR = c.address;
    s.VAULT_TOKEN = c.token;
    EXPECT_EQ(error_of<FatalStop>([&] { get_vault_client(s); }), "Vault config missing in .env");
  }
  EXPECT_EQ(s_server->requests().size(), before);
}

// The self-lookup is judged first, whatever the reads sent with it answered.
class VaultLookup : public ::testing::TestWithParam<Front> {};
INSTANTIATE_TEST_SUITE_P(Fronts, VaultLookup, ::testing::Values(Front::direct, Front::http2), front_name);

TEST_P(VaultLookup, ErrorAnswers) {
  struct Case {
    const char* status;
    bool fatal;
    const char* message;
  };
  const Case k_cases[] = {
      {"404", true, "Vault authentication failed"},
      {"500", false, "Vault answered 500 to GET /v1/auth/token/lookup-self: internal error"},
      {"503", false, "Vault answered 503 to GET /v1/auth/token/lookup-self: Vault is sealed"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.status);
    VaultServerProcess server({"--lookup-status", c.status}, GetParam());
    const Settings s = settings_for(server);
    if (c.fatal) {
      EXPECT_EQ(error_of<FatalStop>([&] { get_vault_client(s); }), c.message);
    } else {
      EXPECT_EQ(error_of<Failure>([&] { get_vault_client(s); }), c.message);
    }
  }
}

// A denied token is denied the reads that left with its lookup: the one
// diagnostic is the lookup's, and Vault's log holds the two reads as well.
TEST_P(VaultLookup, DeniedTokenStopsBeforeAnyRead) {
  VaultServerProcess server({}, GetParam());
  Settings s = settings_for(server);
  s.VAULT_TOKEN = "s.wrong";
  EXPECT_EQ(error_of<FatalStop>([&] { get_vault_client(s); }), "Vault authentication failed");
  // The reads may still be on their way when the client goes.
  for (int i = 0; i < 50 && server.requests().size() < 3; ++i) std::this_thread::sleep_for(20ms);
  const std::vector<json> seen = server.requests();
  EXPECT_LE(seen.size(), 3u);
  for (const json& r : seen) EXPECT_EQ(r["status"], 403) << r["path"];
}

// Behind HTTP/2 the three requests are answered side by side on one
// connection; an HTTP/1.1 server gets them one after another on one.
TEST(VaultFronts, ThreeRequestsAtOnceOnHttp2InTurnOnHttp11) {
  constexpr double k_stall = 0.3;  // each answer's delay, so overlap shows
  for (const Front front : {Front::http2, Front::direct}) {
    SCOPED_TRACE(front == Front::http2 ? "HTTP/2 front" : "HTTP/1.1");
    VaultServerProcess server({"--stall", std::to_string(k_stall)}, front);
    const auto start = std::chrono::steady_clock::now();
    VaultClient client = get_vault_client(settings_for(server));
    EXPECT_EQ(read_kv2_secret(client, "secret/data/gitlab", "token"), "glpat-abc");
    EXPECT_EQ(read_kv2_secret(client, "secret/data/ansible/vault", "ansible_vault_password"), "pw");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::vector<FrontRequest> seen = server.front_requests(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    EXPECT_EQ(seen[1].connection, seen[2].connection);
    if (front == Front::http2) {
      const auto [first, last] = std::minmax({seen[0].msec, seen[1].msec, seen[2].msec});
      EXPECT_LT(last - first, k_stall) << "the answers ended one after another";
      EXPECT_LT(elapsed, 2 * k_stall);
    } else {
      EXPECT_EQ(seen[0].uri, "/v1/auth/token/lookup-self");
      EXPECT_EQ(seen[1].uri, "/v1/secret/data/gitlab");
      EXPECT_EQ(seen[2].uri, "/v1/secret/data/ansible/vault");
      EXPECT_GE(elapsed, 3 * k_stall);
    }
  }
}

TEST(VaultRedirect, StandbyForwardsToActiveWithTheToken) {
  VaultServerProcess server({"--standby"});
  VaultClient client = server.client();
  check_vault_token(client);
  EXPECT_EQ(read_kv2_secret(client, "secret/data/gitlab", "token"), "glpat-abc");
  const std::vector<json> seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i]["node"], i % 2 == 0 ? "standby" : "active");
    EXPECT_EQ(seen[i]["status"], i % 2 == 0 ? 307 : 200);
    EXPECT_EQ(seen[i]["headers"].value("x-vault-token", ""), k_token);
    EXPECT_EQ(seen[i]["headers"].value("x-vault-request", ""), "true");
  }
}

TEST(VaultRedirect, PlainHttpTargetIsRefused) {
  VaultServerProcess server({"--redirect-http"});
  VaultClient client = server.client();
  const std::string text = error_of<Failure>([&] { check_vault_token(client); });
  EXPECT_EQ(text.rfind("cannot reach Vault at " + server.address() + " (VAULT_ADDR): refused to follow a redirect (307) to http://", 0),
            0u)
      << text;
  EXPECT_EQ(text.find(k_token), std::string::npos);
  for (const json& r : server.requests()) EXPECT_NE(r["node"], "plain") << "the token travelled in the clear";
}

TEST(VaultRedirect, RefusedLocationShowsNoPassword) {
  VaultServerProcess server({"--redirect-http", "--redirect-userinfo", "relay:hop-S3cret"});
  VaultClient client = server.client();
  const std::string text = error_of<Failure>([&] { check_vault_token(client); });
  EXPECT_NE(text.find("refused to follow a redirect (307) to http://relay:***@127.0.0.1:"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("hop-S3cret"), std::string::npos) << text;
}

// A site's own mount and a Vault Enterprise namespace: the namespace goes
// with every request (a token lives in one namespace), and the diagnostics
// that name the address name it too.
TEST(VaultDeployments, AnotherMountInANamespace) {
  VaultServerProcess server({"--mount", "teams/ops/kv", "--namespace", "admin/ops"});
  Settings s = settings_for(server);
  s.VAULT_KV_MOUNT = "teams/ops/kv";
  s.VAULT_NAMESPACE = "admin/ops";
  s.VAULT_GITLAB_SECRET = "teams/ops/kv/data/gitlab";
  s.VAULT_ANSIBLE_SECRET = "ansible/vault";
  VaultClient client = get_vault_client(s);
  EXPECT_EQ(read_kv2_secret(client, "teams/ops/kv/data/gitlab", "token"), "glpat-abc");
  EXPECT_EQ(read_kv2_secret(client, "ansible/vault", "ansible_vault_password"), "pw");
  const std::vector<json> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["path"], "/v1/teams/ops/kv/data/gitlab");
  for (const json& r : requests) EXPECT_EQ(r["headers"]["x-vault-namespace"], "admin/ops") << r.dump();

  s.VAULT_NAMESPACE.clear();
  EXPECT_EQ(error_of<FatalStop>([&] { get_vault_client(s); }), "Vault authentication failed")
      << "the token is unknown outside its namespace";
  s.VAULT_NAMESPACE = "admin/ops";
  s.VAULT_ADDR = "https://127.0.0.1:1";
  const std::string text = error_of<Failure>([&] { get_vault_client(s); });
  EXPECT_EQ(text.rfind("cannot reach Vault at https://127.0.0.1:1 (VAULT_ADDR), namespace admin/ops "
                       "(VAULT_NAMESPACE): ",
                       0),
            0u)
      << text;
}

class VaultTimeouts : public ::testing::TestWithParam<Front> {};
INSTANTIATE_TEST_SUITE_P(Fronts, VaultTimeouts, ::testing::Values(Front::direct, Front::http2), front_name);

TEST_P(VaultTimeouts, IdleServerGivesUp) {
  VaultServerProcess server({"--stall", "30"}, GetParam());
  VaultClient client = server.client(k_token, 500ms);
  const auto start = std::chrono::steady_clock::now();
  const std::string text = error_of<Failure>([&] { check_vault_token(client); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, "no answer from Vault at " + server.address() + " (VAULT_ADDR)" +
                      " to GET /v1/auth/token/lookup-self: nothing received for 500 ms");
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 5s);
}

// A hostile server can neither fill the launcher's memory nor hold a request
// open by sending a byte now and then.
TEST_P(VaultTimeouts, EndlessOrDrippingAnswersAreCut) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case k_cases[] = {
      {{"--body", "endless"},
       "refused the answer of Vault at ADDR (VAULT_ADDR) to GET /v1/auth/token/lookup-self: the answer is larger than 1 MiB"},
      {{"--body", "drip", "--drip", "0.2"},
       "no answer from Vault at ADDR (VAULT_ADDR) to GET /v1/auth/token/lookup-self: no complete answer within 1 s"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.args[1]);
    VaultServerProcess server(c.args, GetParam());
    HttpOptions options;
    options.ca_file = server.ca_cert();
    options.total_timeout = 1s;
    VaultClient client(server.address(), k_token, options);
    const auto start = std::chrono::steady_clock::now();
    std::string want = c.reason;
    want.replace(want.find("ADDR"), 4, server.address());
    EXPECT_EQ(error_of<Failure>([&] { check_vault_token(client); }), want);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, 3s);
  }
}

TEST(VaultUnreachable, ServerOrAddressWithoutScheme) {
  HttpOptions options;
  options.connect_timeout = 5s;
  VaultClient client("https://127.0.0.1:1", k_token, options);
  const std::string text = error_of<Failure>([&] { check_vault_token(client); });
  EXPECT_EQ(text.rfind("cannot reach Vault at https://127.0.0.1:1 (VAULT_ADDR): Couldn't connect to server", 0), 0u) << text;
  EXPECT_EQ(text.find(k_token), std::string::npos);
  EXPECT_EQ(error_of<Failure>([&] { VaultClient("vault:8200", k_token, options); }),
            "cannot reach Vault at vault:8200 (VAULT_ADDR): the address has no scheme (https://)");
}

}  // namespace
