#include "tests/support/PgPool.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

constexpr const char* kProgram = "/usr/sbin/pgpool";

/// The lines that make `cluster` node `node` of the pool, read with `weight`.
std::string Backend(int node, const PgCluster& cluster, int weight) {
  const std::string n = std::to_string(node);
  return "backend_hostname" + n + " = '" + cluster.SocketFolder() + "'\nbackend_port" + n + " = 5432\nbackend_weight" +
         n + " = " + std::to_string(weight) + "\nbackend_flag" + n + " = 'DISALLOW_TO_FAILOVER'\n";
}

/// How many nodes pgpool-II at `uri` has up, or -1 when it cannot be asked.
int NodesUp(const std::string& uri) {
  PGconn* connection = PQconnectdb(uri.c_str());
  int up = -1;
  if (PQstatus(connection) == CONNECTION_OK) {
    // Its own command, which it answers in the simple query protocol.
    PGresult* nodes = PQexec(connection, "SHOW pool_nodes");
    if (PQresultStatus(nodes) == PGRES_TUPLES_OK) {
      const int status = PQfnumber(nodes, "status");
      up = 0;
      for (int row = 0; status >= 0 && row < PQntuples(nodes); ++row)
        if (std::string(PQgetvalue(nodes, row, status)) == "up") ++up;
    }
    PQclear(nodes);
  }
  PQfinish(connection);
  return up;
}

}  // namespace

PgPool::PgPool(const PgCluster& primary, const PgCluster& standby, Reads reads, const std::string& extra) {
  if (::access(kProgram, X_OK) != 0) {
    missing_ = "pgpool-II (" + std::string(kProgram) + ") is not installed: run scripts/install-deps.sh";
    return;
  }
  const std::string config = dir_ / "pgpool.conf";
  const std::string log = dir_ / "pgpool.log";
  // No password anywhere: the clients' and the checks' connections go to
  // the clusters' sockets, which trust them. The files it insists on are
  // there, empty.
  for (const char* empty : {"pcp.conf", "pool_hba.conf", "pool_passwd"}) WriteFile(dir_ / empty, "");
  const std::string folder = SocketFolder();
  std::string settings = "backend_clustering_mode = 'streaming_replication'\n";
  settings += "listen_addresses = ''\nport = " + std::to_string(kPort) + "\nsocket_dir = '" + folder + "'\n";
  settings += "pcp_listen_addresses = ''\npcp_socket_dir = '" + folder + "'\nwd_ipc_socket_dir = '" + folder + "'\n";
  settings += "pid_file_name = '" + (dir_ / "pgpool.pid") + "'\nlogdir = '" + folder + "'\n";
  settings += "pool_passwd = '" + (dir_ / "pool_passwd") + "'\nenable_pool_hba = off\n";
  settings += Backend(0, primary, reads == Reads::FromStandby ? 0 : 1) + Backend(1, standby, 1);
  settings +=
      "num_init_children = 16\nmax_pool = 1\nload_balance_mode = on\n"
      "sr_check_period = 5\nsr_check_user = 'postgres'\nsr_check_password = ''\nsr_check_database = 'postgres'\n"
      "health_check_period = 5\nhealth_check_timeout = 10\nhealth_check_user = 'postgres'\n"
      "health_check_password = ''\nhealth_check_database = 'postgres'\n"
      // A node that fails a statement stays in the pool: the tests end
      // server connections on purpose.
      "failover_on_backend_error = off\n"
      // Which node ran each statement, for the tests to see.
      "log_per_node_statement = on\nlog_min_messages = warning\n";
  // The test's own, last: pgpool-II keeps the last value of a setting.
  settings += extra;
  if (!extra.empty() && extra.back() != '\n') settings += '\n';
  WriteFile(config, settings);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  if (pid_ == 0) {
    // A process group of its own, so that its children can be ended with it.
    ::setpgid(0, 0);
    // pgpool-II will not run as root.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGINT);  // its fast shutdown
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) _exit(125);
    ::close(out);
    const std::string pcp = dir_ / "pcp.conf", hba = dir_ / "pool_hba.conf";
    ::execl(kProgram, kProgram, "-n", "-D", "-f", config.c_str(), "-F", pcp.c_str(), "-a", hba.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (NodesUp(Uri("postgres")) != 2) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pgpool-II ended at its start (status " + std::to_string(status) + "); see " + log);
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("pgpool-II did not take connections with both nodes up within 60 s; see " + log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  available_ = true;
}

PgPool::~PgPool() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);  // fast shutdown: its clients' connections end
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Any child left behind by its main process.
  ::kill(-pid_, SIGKILL);
}

std::string PgPool::Uri(const std::string& database, const std::string& user) const {
  return "postgresql:///" + database + "?host=" + SocketFolder() + "&port=" + std::to_string(kPort) + "&user=" + user;
}

std::string PgPool::Log() const {
  std::ifstream in(dir_ / "pgpool.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
